/*
 * Tests SystemTray and its NotifierSystemTrayIcon child under German translations: the five icon
 * images, the context menu's order and the request signal each action raises, how status words and
 * state maps set image, tooltip and balloon, which activations ask to open, and the behaviour
 * while no tray host is present. initTestCase loads the translations once for the whole run. init
 * makes the availability check report a host and empties the collected log, and cleanup restores
 * the message handler and the availability check after every test function. Each test builds its
 * own SystemTray and reaches the icon through findChild.
 */
#include <memory>

#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QTimer>

#include "i18n/languagemanager.h"
#include "notifiersystemtrayicon.h"
#include "systemtray.h"

using States = QMap<QString, SystemTray::State>;
// Registers the map and the activation reason with the meta-type system, so QTest data columns and
// QFETCH can carry them.
Q_DECLARE_METATYPE(States)
Q_DECLARE_METATYPE(QSystemTrayIcon::ActivationReason)

namespace {
// One message caught by collect while withoutTrayHost has it installed; the category is kept so
// notifierLines can pick out the notifier's own messages.
struct LogLine
{
    QtMsgType type;
    QString category;
    QString text;
};
// Shared by all tests; init clears it, so counts in one test never include messages from an
// earlier one.
QList<LogLine> logLines;
// The handler in place before collect; cleanup reinstalls it and resets this to null, which also
// runs when withoutTrayHost fails midway.
QtMessageHandler testHandler = nullptr;

// Records every message without printing it; context.category is a C string and is converted so it
// compares against a QLatin1String later.
void collect(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    logLines.append({type, QString::fromUtf8(context.category), text});
}

// The messages of one type in the "orx.notifier" category, in the order they arrived.
QList<LogLine> notifierLines(QtMsgType type)
{
    QList<LogLine> lines;
    for (const LogLine& line : qAsConst(logLines)) {
        if (line.type == type && line.category == QLatin1String("orx.notifier"))
            lines.append(line);
    }
    return lines;
}

// Renders the icon at 36x34, the size images checks for the resources, and converts it to ARGB32
// so comparing with resourceImage compares pixels in the same format.
QImage imageOf(const QIcon& icon)
{
    return icon.pixmap(QSize(36, 34)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Same format conversion as imageOf, so QImage equality compares like with like.
QImage resourceImage(const QString& name)
{
    return QImage(name).convertToFormat(QImage::Format_ARGB32);
}

// The first NotifierSystemTrayIcon among the tray's descendants, or null when there is none.
NotifierSystemTrayIcon* iconOf(SystemTray& tray)
{
    return tray.findChild<NotifierSystemTrayIcon*>();
}
} // namespace

class TestSystemTray : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void images_data();
    void images();
    void menuOrderAndRequests();
    void statusWord_data();
    void statusWord();
    void stateMap_data();
    void stateMap();
    void activation_data();
    void activation();
    void balloonClickOpens();
    void withoutTrayHost();

private:
    // Kept for the whole run; the tests expect German texts such as "Beenden" and "Fehler" from
    // the de_DE language chosen in initTestCase.
    std::unique_ptr<LanguageManager> m_languages;
};

// With ORX_BIN_DIR unset the folder becomes "/i18n/Orxbell", and the checks below fail showing
// that path; both the de_DE and en_GB files must be present.
void TestSystemTray::initTestCase()
{
    // The notifier's own German translations, as the build puts them beside the programs.
    const QString folder = qEnvironmentVariable("ORX_BIN_DIR") + QStringLiteral("/i18n/Orxbell");
    QVERIFY2(QFileInfo::exists(folder + QStringLiteral("/de_DE.qm")), qPrintable(folder));
    QVERIFY2(QFileInfo::exists(folder + QStringLiteral("/en_GB.qm")), qPrintable(folder));
    m_languages = std::make_unique<LanguageManager>(QStringList{folder}, QStringLiteral("de_DE"));
    QCOMPARE(m_languages->currentLanguage(), QStringLiteral("de_DE"));
}

void TestSystemTray::init()
{
    // Each test sees a tray host unless it sets its own check, as withoutTrayHost does.
    NotifierSystemTrayIcon::setAvailabilityCheck([] { return true; });
    logLines.clear();
}

void TestSystemTray::cleanup()
{
    if (testHandler) {
        qInstallMessageHandler(testHandler);
        testHandler = nullptr;
    }
    // Drops the lambda set in init or in withoutTrayHost; the latter captures a local of that
    // test, which no later test may reach.
    NotifierSystemTrayIcon::setAvailabilityCheck({});
}

void TestSystemTray::images_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("default") << ":/NotifierIconDefault";
    QTest::newRow("disconnect") << ":/NotifierIconDisconnect";
    QTest::newRow("warn") << ":/NotifierIconWarn";
    QTest::newRow("error") << ":/NotifierIconError";
    QTest::newRow("ok") << ":/NotifierIconOk";
}

void TestSystemTray::images()
{
    QFETCH(QString, name);
    SystemTray tray; // registers the images
    const QImage image(name);
    QVERIFY2(!image.isNull(), qPrintable(name));
    QCOMPARE(image.size(), QSize(36, 34));
    QVERIFY(image.hasAlphaChannel());
    // Every image can be told apart from the others.
    for (const char* other : {":/NotifierIconDefault", ":/NotifierIconDisconnect", ":/NotifierIconWarn",
                              ":/NotifierIconError", ":/NotifierIconOk"}) {
        // Skips the row's own image, so each row makes four comparisons.
        if (QLatin1String(other) != name)
            QVERIFY2(resourceImage(other) != resourceImage(name), qPrintable(other));
    }
}

void TestSystemTray::menuOrderAndRequests()
{
    SystemTray tray;
    NotifierSystemTrayIcon* icon = iconOf(tray);
    QVERIFY(icon);
    QVERIFY(icon->isVisible());
    // A fresh tray starts with no tooltip and the default image.
    QVERIFY(icon->toolTip().isEmpty());
    QCOMPARE(imageOf(icon->icon()), resourceImage(":/NotifierIconDefault"));
    QVERIFY(icon->contextMenu());

    const QList<QAction*> actions = icon->contextMenu()->actions();
    QStringList texts;
    for (QAction* action : actions) {
        texts << action->text();
        QVERIFY2(action->isEnabled(), qPrintable(action->text()));
    }
    QCOMPARE(texts, (QStringList{"Beenden", "Abmelden", "Anmelden", "Fernwartung"}));
    // The sign-out action must be the second entry, "Abmelden".
    QCOMPARE(tray.signOutAction(), actions.at(1));

    QSignalSpy quit(&tray, &SystemTray::quitRequested);
    QSignalSpy signOut(&tray, &SystemTray::signOutRequested);
    QSignalSpy open(&tray, &SystemTray::openRequested);
    QSignalSpy support(&tray, &SystemTray::quickSupportRequested);
    const QList<QSignalSpy*> spies{&quit, &signOut, &open, &support};
    // After triggering action i, spies 0 to i have one emission each and the rest none, so each
    // action raises only its own signal; e.g. after "Abmelden" (i = 1) quit and signOut count 1,
    // open and support 0.
    for (int i = 0; i < actions.size(); ++i) {
        actions.at(i)->trigger();
        for (int s = 0; s < spies.size(); ++s)
            QCOMPARE(spies.at(s)->count(), s <= i ? 1 : 0);
    }
}

void TestSystemTray::statusWord_data()
{
    // before is a comma list of words shown first; an empty title means no balloon is expected,
    // and kind is then 0 and unused.
    QTest::addColumn<QString>("before"); // words shown earlier, in order
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("tooltip");

    QTest::newRow("green") << ""
                           << "green"
                           << ":/NotifierIconDefault"
                           << "Information" << int(QSystemTrayIcon::Information) << "Information";
    QTest::newRow("gray") << ""
                          << "gray"
                          << ":/NotifierIconDisconnect"
                          << "Information" << int(QSystemTrayIcon::Information) << "Information";
    QTest::newRow("yellow") << ""
                            << "yellow"
                            << ":/NotifierIconWarn"
                            << "Warnung" << int(QSystemTrayIcon::Warning) << "Warnung";
    QTest::newRow("red") << ""
                         << "red"
                         << ":/NotifierIconError"
                         << "Fehler" << int(QSystemTrayIcon::Critical) << "Fehler";
    // A word the tray does not know falls back to the default image and an Information balloon.
    QTest::newRow("unknown word") << "red"
                                  << "purple"
                                  << ":/NotifierIconDefault"
                                  << "Information" << int(QSystemTrayIcon::Information) << "Information";
    // "none" shows the default image without a balloon, but the tooltip keeps the last word's
    // title.
    QTest::newRow("none after red") << "red"
                                    << "none"
                                    << ":/NotifierIconDefault"
                                    << "" << 0 << "Fehler";
    QTest::newRow("none after gray") << "gray"
                                     << "none"
                                     << ":/NotifierIconDefault"
                                     << "" << 0 << "Information";
    // A reconnection passes through "none": the same word again shows its image, not its balloon.
    QTest::newRow("red again after none") << "red,none"
                                          << "red"
                                          << ":/NotifierIconError"
                                          << "" << 0 << "Fehler";
    // The same word twice in a row gives no second balloon.
    QTest::newRow("red twice") << "red"
                               << "red"
                               << ":/NotifierIconError"
                               << "" << 0 << "Fehler";
    // Unlike "red again after none", the word before "none" differs, so the balloon appears.
    QTest::newRow("red after green and none") << "green,none"
                                              << "red"
                                              << ":/NotifierIconError"
                                              << "Fehler" << int(QSystemTrayIcon::Critical) << "Fehler";
}

void TestSystemTray::statusWord()
{
    QFETCH(QString, before);
    QFETCH(QString, word);
    QFETCH(QString, image);
    QFETCH(QString, title);
    QFETCH(int, kind);
    QFETCH(QString, tooltip);

    SystemTray tray;
    NotifierSystemTrayIcon* icon = iconOf(tray);
    for (const QString& earlier : before.split(QLatin1Char(','), Qt::SkipEmptyParts))
        tray.updateDisplayedInfo(earlier, QStringLiteral("earlier"));
    // Connected after the earlier words, so only a balloon for word itself is counted; its
    // arguments are title, message and MessageIcon.
    QSignalSpy balloons(icon, &NotifierSystemTrayIcon::balloonShown);

    tray.updateDisplayedInfo(word, QStringLiteral("Boiler 2: flow temperature high"));
    QCOMPARE(imageOf(icon->icon()), resourceImage(image));
    QCOMPARE(icon->toolTip(), tooltip);
    // With no balloon expected, only its absence is checked.
    if (title.isEmpty()) {
        QCOMPARE(balloons.count(), 0);
        return;
    }
    QCOMPARE(balloons.count(), 1);
    QCOMPARE(balloons.at(0).at(0).toString(), title);
    QCOMPARE(balloons.at(0).at(1).toString(), QStringLiteral("Boiler 2: flow temperature high"));
    QCOMPARE(int(balloons.at(0).at(2).value<QSystemTrayIcon::MessageIcon>()), kind);
}

void TestSystemTray::stateMap_data()
{
    // before sets an image and tooltip first; states then replaces the tooltip, while the expected
    // image shows what stateChanged leaves of before.
    QTest::addColumn<QString>("before");
    QTest::addColumn<States>("states");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<QString>("image");

    QTest::newRow("connector connected, notifier not authorized")
        << "red" << States{{"Orxlink", SystemTray::CloudConnected}, {"Orxbell", SystemTray::NotAuthorized}}
        << "Nicht angemeldet"
        << ":/NotifierIconDefault";
    // A plain zero state must read as not authorized, here listed before a connected entry.
    QTest::newRow("state 0 shows as not authorized")
        << "yellow" << States{{"Orxbell", SystemTray::State(0)}, {"Orxlink", SystemTray::CloudConnected}}
        << "Nicht angemeldet"
        << ":/NotifierIconDefault";
    QTest::newRow("one disconnected keeps the image")
        << "red"
        << States{{"Orxlink", SystemTray::CloudDisconnected}, {"Orxbell", SystemTray::CloudConnected}}
        << "Cloud-Verbindung getrennt"
        << ":/NotifierIconError";
    QTest::newRow("all connected keeps the image")
        << "gray" << States{{"Orxlink", SystemTray::CloudConnected}, {"Orxbell", SystemTray::CloudConnected}}
        << "Mit der Cloud verbunden"
        << ":/NotifierIconDisconnect";
    // An empty map empties the tooltip but keeps the image that "yellow" set.
    QTest::newRow("empty map") << "yellow" << States{} << ""
                               << ":/NotifierIconWarn";
}

void TestSystemTray::stateMap()
{
    QFETCH(QString, before);
    QFETCH(States, states);
    QFETCH(QString, tooltip);
    QFETCH(QString, image);

    SystemTray tray;
    NotifierSystemTrayIcon* icon = iconOf(tray);
    tray.updateDisplayedInfo(before, QStringLiteral("earlier"));
    // Proves before set a tooltip, so an empty one afterwards, as in "empty map", comes from
    // stateChanged.
    QVERIFY(!icon->toolTip().isEmpty());

    tray.stateChanged(states);
    QCOMPARE(icon->toolTip(), tooltip);
    QCOMPARE(imageOf(icon->icon()), resourceImage(image));
}

void TestSystemTray::activation_data()
{
    QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
    QTest::addColumn<int>("opens");
    // Only Trigger and DoubleClick ask to open; the other reasons raise nothing.
    QTest::newRow("trigger") << QSystemTrayIcon::Trigger << 1;
    QTest::newRow("double click") << QSystemTrayIcon::DoubleClick << 1;
    QTest::newRow("context") << QSystemTrayIcon::Context << 0;
    QTest::newRow("middle click") << QSystemTrayIcon::MiddleClick << 0;
    QTest::newRow("unknown") << QSystemTrayIcon::Unknown << 0;
}

void TestSystemTray::activation()
{
    QFETCH(QSystemTrayIcon::ActivationReason, reason);
    QFETCH(int, opens);

    SystemTray tray;
    QSignalSpy open(&tray, &SystemTray::openRequested);
    QSignalSpy quit(&tray, &SystemTray::quitRequested);
    QSignalSpy signOut(&tray, &SystemTray::signOutRequested);
    QSignalSpy support(&tray, &SystemTray::quickSupportRequested);
    // Emits the icon's activated signal directly, as the platform would, so no real click is
    // needed.
    emit iconOf(tray)->activated(reason);
    QCOMPARE(open.count(), opens);
    // No other request may fire for any reason.
    QCOMPARE(quit.count() + signOut.count() + support.count(), 0);
}

void TestSystemTray::balloonClickOpens()
{
    SystemTray tray;
    QSignalSpy open(&tray, &SystemTray::openRequested);
    // Clicking a balloon raises exactly one open request.
    emit iconOf(tray)->messageClicked();
    QCOMPARE(open.count(), 1);
}

void TestSystemTray::withoutTrayHost()
{
    bool hostThere = false;
    // hostThere is captured by reference, so setting it to true later changes what each check
    // answers.
    NotifierSystemTrayIcon::setAvailabilityCheck([&hostThere] { return hostThere; });
    // Keeps the previous handler for cleanup and routes messages into logLines.
    testHandler = qInstallMessageHandler(collect);

    SystemTray tray;
    NotifierSystemTrayIcon* icon = iconOf(tray);
    QSignalSpy balloons(icon, &NotifierSystemTrayIcon::balloonShown);
    // Without a host the icon stays hidden and a timer named "trayHostCheck" polls every 30000 ms.
    QVERIFY(!icon->isVisible());
    QVERIFY(!icon->isShownInTray());
    auto* check = icon->findChild<QTimer*>(QStringLiteral("trayHostCheck"));
    QVERIFY(check);
    QVERIFY(check->isActive());
    QCOMPARE(check->interval(), 30000);

    // Looking again without a host says nothing more.
    icon->checkTrayHost();
    icon->checkTrayHost();
    // Construction and two more checks still give one warning, and it names the sign-in page.
    QCOMPARE(notifierLines(QtWarningMsg).size(), 1);
    QVERIFY2(notifierLines(QtWarningMsg).at(0).text.contains("sign-in page"),
             qPrintable(notifierLines(QtWarningMsg).at(0).text));

    // With no host a red word shows no balloon but still the error image, and its title and
    // message go to one info line as "title: message".
    tray.updateDisplayedInfo(QStringLiteral("red"), QStringLiteral("Boiler 2: burner fault"));
    QCOMPARE(balloons.count(), 0);
    QCOMPARE(imageOf(icon->icon()), resourceImage(":/NotifierIconError"));
    const QList<LogLine> infos = notifierLines(QtInfoMsg);
    QCOMPARE(infos.size(), 1);
    QCOMPARE(infos.at(0).text, QStringLiteral("Fehler: Boiler 2: burner fault"));

    // Once the host is there the next check shows the icon, stops the timer and adds no warning.
    hostThere = true;
    icon->checkTrayHost();
    QVERIFY(icon->isVisible());
    QVERIFY(icon->isShownInTray());
    QVERIFY(!check->isActive());
    QCOMPARE(notifierLines(QtWarningMsg).size(), 1);

    tray.updateDisplayedInfo(QStringLiteral("yellow"), QStringLiteral("Boiler 2: service due"));
    // Balloons come back with the host present; only this yellow one is counted, since the red
    // word gave none.
    QCOMPARE(balloons.count(), 1);
    QCOMPARE(balloons.at(0).at(0).toString(), QStringLiteral("Warnung"));
}

QTEST_MAIN(TestSystemTray)
#include "tst_systemtray.moc"
