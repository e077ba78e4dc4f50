/*
 * Drives the main window through its URL commands, language switches, alarm table and buttons, and
 * checks what it emits, shows and logs. initTestCase installs captureMessage, which copies
 * messages of the gui and core categories into logLines so that each test can count warnings with
 * countLines. init switches to de_DE, clears that log and builds a fresh window with three signal
 * spies, and cleanup deletes them again. buttonsDriveTheDevice wires the window's signals into a
 * ModbusManager and reads the device back over TCP through readProperty and readText. The storage
 * and the language manager live for the whole run, and one test deletes and rebuilds the manager.
 */
#include <QtTest>

#include <cstring>

#include <QComboBox>
#include <QLabel>
#include <QMutex>
#include <QPushButton>

#include "i18n/languagemanager.h"
#include "mainwindow.h"
#include "modbus/morvathmodbustcpslave.h"
#include "modbusmanager.h"
#include "other/unifiedstorage.h"
#include "rawmaster.h"

// The window with the built translations (de_DE, en_GB) and a simulated device on loopback,
// connected as the program connects them.
namespace {
// Qt may call a message handler from any thread, so every access to logLines goes through this
// lock.
QMutex logLock;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

// Only gui and core messages are kept, but every message is still passed on to the handler that
// was installed before, so the usual output is unchanged.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (qstrcmp(context.category, "gui") == 0 || qstrcmp(context.category, "core") == 0) {
        QMutexLocker locker(&logLock);
        logLines.append(message);
    }
    previousHandler(type, context, message);
}

// Matches by substring: a part such as "Could not interpret URL" counts every kept line that
// contains it anywhere.
int countLines(const QString& part)
{
    QMutexLocker locker(&logLock);
    return logLines.filter(part).size();
}

// Big-endian pair as Modbus fields need it: 0x1234 gives the bytes 0x12 then 0x34.
QByteArray be16(quint16 value)
{
    return QByteArray(1, char(value >> 8)) + QByteArray(1, char(value & 0xFF));
}

// The value registers of one property: low word first.
quint32 readProperty(RawMaster& master, quint16 number)
{
    // A static counter shared by every call in the run, so each request carries its own
    // transaction number; as a quint16 it wraps after 65535.
    static quint16 transaction = 0;
    ++transaction;
    // Function 3 reading two registers from 2 * number: property n sits in registers 2n and 2n+1,
    // so property 1000 is read from registers 2000 and 2001.
    master.send(RawMaster::frame(transaction, 3, be16(quint16(2 * number)) + be16(2)));
    // Thirteen bytes: the seven-byte Modbus TCP header, function code, byte count and the four
    // data bytes, so the register values sit at offsets 9 to 12.
    const QByteArray reply = master.receive(13);
    // A short or missing reply yields a fixed sentinel instead of a register value, so the
    // caller's comparison fails rather than indexing past the end.
    if (reply.size() != 13)
        return 0xDEADBEEF;
    // The first register is the low word: registers 0x0011 then 0x3102 combine to 0x31020011.
    const quint32 low = quint32(quint8(reply.at(9)) << 8 | quint8(reply.at(10)));
    const quint32 high = quint32(quint8(reply.at(11)) << 8 | quint8(reply.at(12)));
    return high << 16 | low;
}

// The text of a property, read with the maker's code 103.
QByteArray readText(RawMaster& master, quint16 number)
{
    // Code 103 takes the address low byte first, unlike be16: property 4004 gives address 8008 =
    // 0x1F48, sent as 0x48 then 0x1F.
    const quint16 address = quint16(2 * number);
    const QByteArray little = QByteArray(1, char(address & 0xFF)) + QByteArray(1, char(address >> 8));
    master.send(RawMaster::frame(0x55, 103, little));
    // Bytes 4 and 5 of the header give, big-endian, how many bytes follow; mid(2) drops the first
    // two of those, so only the text remains.
    const QByteArray head = master.receive(6);
    if (head.size() != 6)
        return "<no reply>";
    const int length = quint8(head.at(4)) << 8 | quint8(head.at(5));
    return master.receive(length).mid(2);
}

// Installing translators posts the language change to every window.
void settle()
{
    // Delivers just the pending LanguageChange events, so widgets retranslate at once without
    // running an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
}

// Takes the first argument of each recorded emission as an int, in the order the signal was
// emitted.
QList<int> ints(const QSignalSpy& spy)
{
    QList<int> values;
    for (const QList<QVariant>& arguments : spy)
        values.append(arguments.at(0).toInt());
    return values;
}
} // namespace

class TestMimicMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void urlCommands_data();
    void urlCommands();
    void languageChangeRetranslates();
    void languageChangeSendsChoicesOnlyAfterAModeCall();
    void alarmTableRules();
    void languageCommandWithoutManagerIsRefused();
    void buttonsDriveTheDevice();
    void screenshot();

private:
    // Finds a window child by its object name; the result is nullptr when no child of that type
    // and name exists.
    template <typename T> T* child(const char* name) { return window->findChild<T*>(QLatin1String(name)); }

    UnifiedStorage* storage = nullptr;
    LanguageManager* languages = nullptr;
    MainWindow* window = nullptr;
    // One spy per alarm signal, made anew in init, so every test starts from zero recorded
    // emissions.
    QSignalSpy* ids = nullptr;
    QSignalSpy* importances = nullptr;
    QSignalSpy* actions = nullptr;
};

void TestMimicMainWindow::initTestCase()
{
    // Installed before anything is logged; the returned handler is kept because captureMessage
    // forwards to it.
    previousHandler = qInstallMessageHandler(captureMessage);
    // Debug messages of every category are filtered out, so countLines sees only messages of
    // higher levels.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QCoreApplication::setOrganizationName(QStringLiteral("Velstrom"));
    QCoreApplication::setApplicationName(QStringLiteral("Orxmimic"));
    storage = new UnifiedStorage;
    // Built from the ORX_BIN_DIR environment variable; when it is unset the folder is the bare
    // "/i18n/Orxmimic".
    const QString folder = qEnvironmentVariable("ORX_BIN_DIR") + QStringLiteral("/i18n/Orxmimic");
    languages = new LanguageManager(folder, nullptr);
}

void TestMimicMainWindow::init()
{
    // Every test starts in German; the log is cleared after the switch, so any message it causes
    // does not count toward the test.
    languages->setLanguage(QStringLiteral("de_DE"));
    {
        QMutexLocker locker(&logLock);
        logLines.clear();
    }
    // The language events of this switch are consumed before the window and its spies exist.
    settle();
    window = new MainWindow;
    ids = new QSignalSpy(window, &MainWindow::alarmIdChanged);
    importances = new QSignalSpy(window, &MainWindow::alarmImportanceChanged);
    actions = new QSignalSpy(window, &MainWindow::alarmActionChanged);
}

void TestMimicMainWindow::cleanup()
{
    // The spies go before the window they watch.
    delete ids;
    delete importances;
    delete actions;
    delete window;
    window = nullptr;
}

void TestMimicMainWindow::cleanupTestCase()
{
    // Deleted in the reverse order of their creation in initTestCase.
    delete languages;
    delete storage;
}

// Each row gives a URL, whether the three lists end up visible, the last signature, importance and
// action emitted, and how many "Could not interpret URL" warnings are expected.
void TestMimicMainWindow::urlCommands_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("listsShown");
    QTest::addColumn<QList<int>>("sent"); // signature, importance, action; empty: nothing
    QTest::addColumn<int>("warnings");

    // Level 4 shows the lists and sends their first items (0, 0, 1); level 3 and a non-number
    // level hide them and send 0x31020011, 3, 1; a malformed URL or unknown command sends nothing
    // and logs one warning.
    QTest::newRow("factory technician") << "orx://mimic/access_level/4" << true << QList<int>{0, 0, 1} << 0;
    QTest::newRow("technician") << "orx://mimic/access_level/3" << false << QList<int>{0x31020011, 3, 1} << 0;
    QTest::newRow("not a number") << "orx://mimic/access_level/four" << false << QList<int>{0x31020011, 3, 1}
                                  << 0;
    QTest::newRow("one part") << "orx://mimic/access_level" << false << QList<int>() << 1;
    QTest::newRow("three parts") << "orx://mimic/access_level/4/4" << false << QList<int>() << 1;
    QTest::newRow("unknown command") << "orx://mimic/foo/bar" << false << QList<int>() << 1;
}

void TestMimicMainWindow::urlCommands()
{
    QFETCH(QString, url);
    QFETCH(bool, listsShown);
    QFETCH(QList<int>, sent);
    QFETCH(int, warnings);

    // Shown first, because isVisible is false for every child of a hidden window.
    window->show();
    window->onUrlReceived(QUrl(url));
    for (const char* name : {"alarmList", "alarmImportance", "alarmAction"})
        QCOMPARE(child<QComboBox>(name)->isVisible(), listsShown);
    if (sent.isEmpty()) {
        QCOMPARE(ids->count() + importances->count() + actions->count(), 0);
    } else {
        // Only the last emission is compared, since a mode change can emit more than once.
        QCOMPARE(ints(*ids).last(), sent.at(0));
        QCOMPARE(ints(*importances).last(), sent.at(1));
        QCOMPARE(ints(*actions).last(), sent.at(2));
    }
    QCOMPARE(countLines(QStringLiteral("Could not interpret URL")), warnings);
    // No URL command in these rows may change the language.
    QCOMPARE(languages->currentLanguage(), QStringLiteral("de_DE"));
}

void TestMimicMainWindow::languageChangeRetranslates()
{
    // The start/stop button's text follows the simulation state and is retranslated in each
    // language; each click emits exactly one start or stop request.
    auto* startStop = child<QPushButton>("startStopSimulationButton");
    QCOMPARE(startStop->text(), QStringLiteral("Simulation starten"));
    QCOMPARE(child<QPushButton>("removeAlarmButton")->text(), QStringLiteral("Alarm beenden"));
    QSignalSpy started(window, &MainWindow::startRequested);
    startStop->click();
    QCOMPARE(started.count(), 1);
    QCOMPARE(startStop->text(), QStringLiteral("Simulation beenden"));

    // change_lang switches the manager and, as the next checks show, stores the choice under
    // "/language".
    window->onUrlReceived(QUrl(QStringLiteral("orx://mimic/change_lang/en_GB")));
    settle();
    QCOMPARE(languages->currentLanguage(), QStringLiteral("en_GB"));
    QCOMPARE(storage->restore(QStringLiteral("/language")).toString(), QStringLiteral("en_GB"));
    QCOMPARE(startStop->text(), QStringLiteral("Stop simulation"));
    QCOMPARE(child<QPushButton>("raiseAlarmButton")->text(), QStringLiteral("Raise alarm"));
    QCOMPARE(child<QPushButton>("removeAlarmButton")->text(), QStringLiteral("End alarm"));
    QCOMPARE(window->windowTitle(), QStringLiteral("Orxmimic - Velstrom"));
    // The alarm texts follow the language.
    auto* list = child<QComboBox>("alarmList");
    // Items are found by their signature string; the text is the signature, a colon and the
    // message in the current language.
    QCOMPARE(list->itemText(list->findData(QStringLiteral("0x31020011"))),
             QStringLiteral("0x31020011: Motor too hot."));

    QSignalSpy stopped(window, &MainWindow::stopRequested);
    startStop->click();
    QCOMPARE(stopped.count(), 1);
    QCOMPARE(startStop->text(), QStringLiteral("Start simulation"));

    window->onUrlReceived(QUrl(QStringLiteral("orx://mimic/change_lang/de_DE")));
    settle();
    QCOMPARE(startStop->text(), QStringLiteral("Simulation starten"));
    QCOMPARE(list->itemText(list->findData(QStringLiteral("0x31020011"))),
             QStringLiteral("0x31020011: Motor zu heiß."));
    QCOMPARE(countLines(QStringLiteral("Could not interpret URL")), 0);
}

void TestMimicMainWindow::languageChangeSendsChoicesOnlyAfterAModeCall()
{
    // Before any setFactoryTechnicianMode call, a language switch emits none of the three alarm
    // signals.
    languages->setLanguage(QStringLiteral("en_GB"));
    settle();
    QCOMPARE(ids->count() + importances->count() + actions->count(), 0);

    window->setFactoryTechnicianMode(false);
    // Cleared after the mode call, so only emissions caused by the following language switch are
    // counted.
    ids->clear();
    importances->clear();
    actions->clear();
    // Hidden lists stay connected: a refill sends their first items.
    languages->setLanguage(QStringLiteral("de_DE"));
    settle();
    // Exactly one signature is emitted, 0, the refilled list's first item.
    QCOMPARE(ints(*ids), QList<int>{0});
    QCOMPARE(ints(*importances).last(), 0);
    QCOMPARE(ints(*actions).last(), 1);
    // The emptied list had no current item.
    QCOMPARE(countLines(QStringLiteral("Cannot parse event signature")), 1);
}

void TestMimicMainWindow::alarmTableRules()
{
    // The table comes from ORX_MIMIC_TEST_DIR; signatures that cannot be parsed are logged once
    // each and left out of the list.
    window->setAlarmTable(QStringLiteral(ORX_MIMIC_TEST_DIR "/alarmtable.json"));
    window->setFactoryTechnicianMode(true);
    QCOMPARE(countLines(QStringLiteral("Cannot parse event signature 0x1234abcd_old")), 1);
    QCOMPARE(countLines(QStringLiteral("Cannot parse event signature 0x2000x")), 1);

    auto* list = child<QComboBox>("alarmList");
    QStringList signatures;
    for (int i = 0; i < list->count(); ++i)
        signatures << list->itemData(i).toString();
    // The order is by text, not by value: "0xA1" sorts before "0xa0" because 'A' precedes 'a',
    // although 0xa0 is the smaller number.
    QCOMPARE(signatures,
             (QStringList{QStringLiteral("0x0"), QStringLiteral("0x1000"), QStringLiteral("0x3067fb9f"),
                          QStringLiteral("0xA1"), QStringLiteral("0xa0"), QStringLiteral("0xf0000001")}));
    // A translation wins over the table's message; the later duplicate wins.
    QCOMPARE(list->itemText(0), QStringLiteral("0x0: Kein Alarm."));
    QCOMPARE(list->itemText(1), QStringLiteral("0x1000: Later entry."));
    // A message too long for the list is cut to at most 500 pixels in the application font and
    // ends with an ellipsis (U+2026).
    const QString elided = list->itemText(2);
    QVERIFY(elided.endsWith(QChar(0x2026)));
    QVERIFY(QFontMetrics(QApplication::font()).horizontalAdvance(elided) <= 500);

    QCOMPARE(ints(*ids), QList<int>{0});
    list->setCurrentIndex(5);
    // The signature travels as a signed int, so 0xF0000001 arrives as -268435455.
    QCOMPARE(ints(*ids).last(), int(0xF0000001u));
    QVERIFY(ints(*ids).last() < 0);
    // Per these checks, action index 2 sends 0x10 and importance index 4 sends 6.
    child<QComboBox>("alarmAction")->setCurrentIndex(2);
    QCOMPARE(ints(*actions).last(), 0x10);
    child<QComboBox>("alarmImportance")->setCurrentIndex(4);
    QCOMPARE(ints(*importances).last(), 6);

    // A missing table leaves the lists as they were.
    window->setAlarmTable(QStringLiteral(ORX_MIMIC_TEST_DIR "/missing.json"));
    // A table that cannot be opened logs one warning, and the six items already loaded stay.
    window->setFactoryTechnicianMode(true);
    QCOMPARE(countLines(QStringLiteral("Unable to open event list from resources")), 1);
    QCOMPARE(list->count(), 6);
}

void TestMimicMainWindow::languageCommandWithoutManagerIsRefused()
{
    // With no LanguageManager instance, change_lang is logged as an uninterpretable URL and the
    // texts stay German.
    delete languages;
    languages = nullptr;
    QCOMPARE(LanguageManager::instance(), nullptr);
    window->onUrlReceived(QUrl(QStringLiteral("orx://mimic/change_lang/en_GB")));
    QCOMPARE(countLines(QStringLiteral("Could not interpret URL")), 1);
    QCOMPARE(child<QPushButton>("raiseAlarmButton")->text(), QStringLiteral("Alarm auslösen"));
    // Rebuilt because later tests and cleanupTestCase rely on a manager.
    languages =
        new LanguageManager(qEnvironmentVariable("ORX_BIN_DIR") + QStringLiteral("/i18n/Orxmimic"), nullptr);
}

void TestMimicMainWindow::buttonsDriveTheDevice()
{
    ModbusManager model(0);
    // A sweep duration of 300 keeps the wait for the animated value short.
    model.setSweepDuration(300);
    QObject::connect(window, &MainWindow::startRequested, &model, &ModbusManager::startAnimation);
    QObject::connect(window, &MainWindow::stopRequested, &model, &ModbusManager::stopAnimation);
    QObject::connect(window, &MainWindow::alarmIdChanged, &model, &ModbusManager::setAlarmId);
    QObject::connect(window, &MainWindow::injectAlarmRequested, &model,
                     &ModbusManager::setMotorShortcircuitAlarm);
    QObject::connect(window, &MainWindow::alarmImportanceChanged, &model, &ModbusManager::setAlarmImportance);
    QObject::connect(window, &MainWindow::alarmActionChanged, &model, &ModbusManager::setAlarmAction);
    QObject::connect(window, &MainWindow::removeAlarmRequested, &model,
                     &ModbusManager::removeMotorShortcircuitAlarm);
    // RawMaster talks to the simulated slave on its own server port.
    RawMaster master(model.slave()->serverPort());
    QVERIFY(master.connected());

    child<QPushButton>("raiseAlarmButton")->click();
    // After raising an alarm, property 1000 reads 3, 1001 reads the default signature, and 4004
    // holds its English message.
    QCOMPARE(readProperty(master, 1000), 3u);
    QCOMPARE(readProperty(master, 1001), 0x31020011u);
    QCOMPARE(readText(master, 4004), QByteArray("Motor too hot."));

    // The connector's confirmation: a two-register write of 0 at 8004.
    master.send(RawMaster::frame(0x77, 16, be16(8004) + be16(2) + QByteArray(1, 4) + QByteArray(4, 0)));
    // The write reply is 12 bytes: the seven-byte header, function code, start address and
    // register count.
    QCOMPARE(master.receive(12).size(), 12);
    // After the confirmation the device reports a different alarm, with number 4 and its own
    // signature and text.
    QCOMPARE(readProperty(master, 1000), 4u);
    QCOMPARE(readProperty(master, 1001), 0x4102001Au);
    QCOMPARE(readText(master, 4004), QByteArray("Motor emergency operation."));

    child<QPushButton>("removeAlarmButton")->click();
    // Ending the alarm zeroes properties 1000 to 1005 and 4002 and leaves the text empty.
    for (quint16 number : {1000, 1001, 1002, 1003, 1004, 1005, 4002})
        QCOMPARE(readProperty(master, number), 0u);
    QCOMPARE(readText(master, 4004), QByteArray());

    // The sweep runs between the set points once started.
    const quint32 before = readProperty(master, 1016);
    child<QPushButton>("startStopSimulationButton")->click();
    // Polls property 1016 for up to 10 s until it differs from the value read before the start.
    QTRY_VERIFY_WITH_TIMEOUT(readProperty(master, 1016) != before, 10000);
    float pressure = 0;
    const quint32 bits = readProperty(master, 1016);
    // The 32 bits are copied into a float rather than cast, and the value must lie in the sweep's
    // range of 6 to 8.
    std::memcpy(&pressure, &bits, sizeof pressure);
    QVERIFY(pressure >= 6.0f && pressure <= 8.0f);
    // The second click stops the sweep again.
    child<QPushButton>("startStopSimulationButton")->click();
}

void TestMimicMainWindow::screenshot()
{
    // The label shows the serial number after "Sn: ".
    window->setSerialNumber(QStringLiteral("ABC123"));
    QCOMPARE(child<QLabel>("snLabel")->text(), QStringLiteral("Sn: ABC123"));
    window->onUrlReceived(QUrl(QStringLiteral("orx://mimic/access_level/4")));
    window->show();
    // The grab waits until the window is exposed, so the image holds the drawn window; it is
    // written to ORX_TEST_BUILD_DIR.
    QVERIFY(QTest::qWaitForWindowExposed(window));
    const QPixmap shot = window->grab();
    QVERIFY(!shot.isNull());
    const QString path = QStringLiteral(ORX_TEST_BUILD_DIR "/mainwindow.png");
    QVERIFY(shot.save(path));
    QVERIFY(QFileInfo(path).size() > 0);
}

// QTEST_MAIN runs the tests under a QApplication, which the widgets require.
QTEST_MAIN(TestMimicMainWindow)
#include "tst_mimicmainwindow.moc"
