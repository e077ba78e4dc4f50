/*
 * Tests LanguageManager by placing fixture translation files in temporary folders, building a
 * manager, and checking the language it picks, the translated text, the signals it emits, its date
 * formatting and the messages it logs. init installs collect as the message handler and empties
 * logLines, so each test sees only the manager's own log lines. cleanup restores the previous
 * handler and checks that no manager is still registered, so every test must destroy its manager
 * before it returns. The refusal of a second manager is tested in a child process: childMain
 * builds both managers and prints results for the parent to match.
 */
#include <cstdio>

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include "childprocess.h"
#include "i18n/languagemanager.h"

namespace {
// Folder holding the fixture translation files, given at build time; place copies "<name>.qm" from
// here.
const QString fixtures = QStringLiteral(ORX_I18N_FIXTURES);

// One captured log message with its severity, so tests can pick out warnings or info lines
// separately.
struct LogLine
{
    QtMsgType type;
    QString text;
};
// Filled by collect while its handler is installed; init empties it before each test, and a test
// may also clear it partway through to check only later messages.
QList<LogLine> logLines;

// Keeps only messages from the manager's logging category; all other messages are dropped, not
// passed on to the previous handler.
void collect(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (QLatin1String(context.category) == QLatin1String("orxsuite.languagemanager"))
        logLines.append({type, text});
}

// Returns the texts of one severity in the order they were logged, so tests can compare warning
// sequences position by position.
QStringList lines(QtMsgType type)
{
    QStringList texts;
    for (const LogLine& line : qAsConst(logLines)) {
        if (line.type == type)
            texts << line.text;
    }
    return texts;
}

// Translates through every translator installed on the application; with no matching translator
// the source text "Hello" comes back unchanged, which tests use as the mark of "nothing loaded".
QString hello()
{
    return QCoreApplication::translate("fixture", "Hello");
}

// Puts the fixture "<name>.qm" into folder as fileName; "garbage" writes bytes no translator reads.
bool place(const QString& folder, const QString& name, const QString& fileName)
{
    // The mkpath result is not checked; a folder that cannot be made shows up as the write or copy
    // below failing.
    QDir().mkpath(folder);
    const QString target = folder + QLatin1Char('/') + fileName;
    // A file with a .qm name but content that is not a translation, used to drive the manager's
    // failed-load path.
    if (name == QLatin1String("garbage")) {
        QFile file(target);
        return file.open(QIODevice::WriteOnly) && file.write("not a translation file") > 0;
    }
    // QFile::copy returns false if the source is missing or the target already exists; callers
    // wrap place in QVERIFY.
    return QFile::copy(fixtures + QLatin1Char('/') + name + QStringLiteral(".qm"), target);
}

// Shared date formatted both in this process and in the child, so the parent can predict the
// child's printed text.
const QDate someDay(2026, 3, 4);

// Runs in the child process; an unknown scenario returns 3 so the parent's exit-code check fails.
// Two managers are built, the second should be refused, and stdout reports which one is registered
// and how someDay formats.
int childMain(int argc, char** argv, const QString& scenario)
{
    QCoreApplication app(argc, argv);
    if (scenario != QLatin1String("two managers"))
        return 3;
    // Declared before the managers, so the managers are destroyed first and the folders outlive
    // them.
    QTemporaryDir root;
    place(root.path() + "/a", "de_DE", "de_DE.qm");
    place(root.path() + "/b", "en_GB", "en_GB.qm");
    LanguageManager first(QStringList{root.path() + "/a"}, QStringLiteral("de_DE"));
    LanguageManager second(QStringList{root.path() + "/b"}, QStringLiteral("en_GB"));
    std::printf("instance %s\n", LanguageManager::instance() == &first ? "first" : "other");
    std::printf("date %s\n", qPrintable(LanguageManager::localDateString(someDay)));
    return 0;
}
} // namespace

class TestLanguageManager : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void chooseLanguage_data();
    void chooseLanguage();
    void qtTranslationBesideTheFolder();
    void missingFirstFolderLoadsNothing();
    void fileReachedTwiceLoadsOnce();
    void setLanguageAndAnnouncements();
    void findTranslations_data();
    void findTranslations();
    void languageName_data();
    void languageName();
    void dateAndTimeTexts();
    void destroyedManagerIsForgotten();
    void secondManagerIsRefused();

private:
    // Holds the handler that was active before init, so cleanup can put it back.
    QtMessageHandler m_testHandler = nullptr;
};

void TestLanguageManager::init()
{
    logLines.clear();
    m_testHandler = qInstallMessageHandler(collect);
}

void TestLanguageManager::cleanup()
{
    qInstallMessageHandler(m_testHandler);
    // A manager still registered here means some test let one escape its scope.
    QVERIFY(!LanguageManager::instance());
}

void TestLanguageManager::chooseLanguage_data()
{
    // Each files entry is "fixture=fileName"; warnings holds the expected prefixes of the logged
    // warnings, in order.
    QTest::addColumn<QString>("systemLocale");
    QTest::addColumn<QStringList>("files"); // fixture=file name
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<QString>("hello");

    const QString alternatives = QStringLiteral("System language not available, try alternatives");
    const QString fallback = QStringLiteral("No fallbacks in same locale, use en_GB as default");
    const QString noEnglish = QStringLiteral("Language \"en_GB\" is not available.");

    QTest::newRow("system language") << "en_GB" << QStringList{"de_DE=de_DE.qm", "en_GB=en_GB.qm"} << "en_GB"
                                     << QStringList{} << "Hello there";
    // de_AT has no file, so one warning is logged and the same-language de_DE file is used
    // instead.
    QTest::newRow("same family") << "de_AT" << QStringList{"de_DE=de_DE.qm", "en_GB=en_GB.qm"} << "de_DE"
                                 << QStringList{alternatives} << "Hallo";
    QTest::newRow("no family: British English")
        << "it_IT" << QStringList{"de_DE=de_DE.qm", "en_GB=en_GB.qm"} << "en_GB"
        << QStringList{alternatives, fallback} << "Hello there";
    // Codes are matched case-sensitively: DE_de finds no family and falls back to en_GB.
    QTest::newRow("letters in another case")
        << "DE_de" << QStringList{"de_DE=de_DE.qm", "en_GB=en_GB.qm"} << "en_GB"
        << QStringList{alternatives, fallback} << "Hello there";
    // Without an en_GB file the code stays empty, a third warning is logged and the text stays
    // untranslated.
    QTest::newRow("no match and no British English")
        << "it_IT" << QStringList{"de_DE=de_DE.qm", "fr_FR=fr_FR.qm"} << ""
        << QStringList{alternatives, fallback, noEnglish} << "Hello";
    QTest::newRow("no files") << "de_DE" << QStringList{} << ""
                              << QStringList{alternatives, fallback, noEnglish} << "Hello";
    // The .QM suffix is still picked up as a translation file.
    QTest::newRow("suffix in upper case")
        << "de_DE" << QStringList{"de_DE=de_DE.QM", "en_GB=en_GB.qm"} << "de_DE" << QStringList{} << "Hallo";
    // An empty fixture placed as nl_NL.qm fails to load first, then the usual fallback chain runs.
    QTest::newRow("file without translations")
        << "nl_NL" << QStringList{"empty=nl_NL.qm", "en_GB=en_GB.qm"} << "en_GB"
        << QStringList{"Failed loading because language is empty from", alternatives, fallback}
        << "Hello there";
    QTest::newRow("unreadable file") << "fr_FR" << QStringList{"garbage=fr_FR.qm", "en_GB=en_GB.qm"}
                                     << "en_GB"
                                     << QStringList{"Failed loading language from", alternatives, fallback}
                                     << "Hello there";
}

void TestLanguageManager::chooseLanguage()
{
    QFETCH(QString, systemLocale);
    QFETCH(QStringList, files);
    QFETCH(QString, code);
    QFETCH(QStringList, warnings);
    QFETCH(QString, hello);

    // The language folder sits two levels down, the same shape qtTranslationBesideTheFolder uses
    // for a sibling "qt" folder.
    QTemporaryDir root;
    const QString folder = root.path() + QStringLiteral("/i18n/Orxbell");
    QDir().mkpath(folder);
    for (const QString& file : files)
        QVERIFY(place(folder, file.section('=', 0, 0), file.section('=', 1)));

    {
        // Scoped in a block so the final check runs after the manager, and its translators, are
        // gone.
        LanguageManager manager(QStringList{folder}, systemLocale);
        QCOMPARE(manager.currentLanguage(), code);
        QCOMPARE(LanguageManager::instance(), &manager);
        QCOMPARE(::hello(), hello);

        const QStringList seen = lines(QtWarningMsg);
        // Sizes are compared first, so an extra or missing warning fails even when all the shared
        // prefixes match.
        QCOMPARE(seen.size(), warnings.size());
        for (int i = 0; i < seen.size(); ++i)
            QVERIFY2(seen.at(i).startsWith(warnings.at(i)), qPrintable(seen.at(i)));
        // No Qt translation beside the folder (Debian ships none for ours): nothing looks like a failure.
        QCOMPARE(lines(QtInfoMsg).filter(QStringLiteral("Failed")), QStringList{});
    }
    // The translators leave the application with their manager.
    QCOMPARE(::hello(), QStringLiteral("Hello"));
}

// A Qt translation in the "qt" folder beside the language folder is loaded too, so the "qtfixture"
// context is translated as well.
void TestLanguageManager::qtTranslationBesideTheFolder()
{
    QTemporaryDir root;
    QVERIFY(place(root.path() + "/i18n/Orxbell", "de_DE", "de_DE.qm"));
    QVERIFY(place(root.path() + "/i18n/qt", "qt_de", "qt_de.qm"));

    LanguageManager manager(QStringList{root.path() + "/i18n/Orxbell"}, QStringLiteral("de_DE"));
    QCOMPARE(manager.currentLanguage(), QStringLiteral("de_DE"));
    QCOMPARE(hello(), QStringLiteral("Hallo"));
    QCOMPARE(QCoreApplication::translate("qtfixture", "Cancel"), QStringLiteral("Abbrechen"));
    QCOMPARE(lines(QtWarningMsg), QStringList{});
}

// Although the second folder holds de_DE, a missing first folder stops loading: no language is
// chosen and the announced list is empty.
void TestLanguageManager::missingFirstFolderLoadsNothing()
{
    QTemporaryDir root;
    QVERIFY(place(root.path() + "/second", "de_DE", "de_DE.qm"));

    LanguageManager manager(QStringList{root.path() + "/first", root.path() + "/second"},
                            QStringLiteral("de_DE"));
    QVERIFY(manager.currentLanguage().isEmpty());
    QVERIFY2(lines(QtWarningMsg)
                 .value(0)
                 .startsWith(QStringLiteral("The path \"%1/first\" doesn't exist.").arg(root.path())),
             qPrintable(lines(QtWarningMsg).join('\n')));
    // Created after construction, so it counts only the emission caused by
    // requestAvailableLanguages.
    QSignalSpy available(&manager, &LanguageManager::availableLanguagesChanged);
    manager.requestAvailableLanguages();
    QCOMPARE(available.count(), 1);
    QCOMPARE(available.at(0).at(0).toStringList(), QStringList{});
}

void TestLanguageManager::fileReachedTwiceLoadsOnce()
{
    QTemporaryDir root;
    QVERIFY(place(root.path() + "/i18n", "de_DE", "de_DE.qm"));
    QVERIFY(place(root.path() + "/i18n", "en_GB", "en_GB.qm"));
    QVERIFY(place(root.path() + "/more", "fr_FR", "fr_FR.qm"));

    // The second entry reaches the i18n folder again through "more/.." with a trailing slash; only
    // three loads are expected, not five, and each code appears once.
    LanguageManager manager(
        QStringList{root.path() + "/i18n", root.path() + "/more/../i18n/", root.path() + "/more"},
        QStringLiteral("de_DE"));
    QStringList loads = lines(QtInfoMsg).filter(QStringLiteral("Loaded language from"));
    QCOMPARE(loads.size(), 3);
    QSignalSpy available(&manager, &LanguageManager::availableLanguagesChanged);
    manager.requestAvailableLanguages();
    QCOMPARE(available.at(0).at(0).toStringList(), (QStringList{"de_DE", "en_GB", "fr_FR"}));
}

void TestLanguageManager::setLanguageAndAnnouncements()
{
    QTemporaryDir root;
    QVERIFY(place(root.path(), "de_DE", "de_DE.qm"));
    QVERIFY(place(root.path(), "en_GB", "en_GB.qm"));
    LanguageManager manager(root.path(), nullptr);
    // Both spies are attached before any setLanguage call, so they count every emission.
    QSignalSpy changed(&manager, &LanguageManager::languageChanged);
    QSignalSpy available(&manager, &LanguageManager::availableLanguagesChanged);

    manager.setLanguage(QStringLiteral("de_DE"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("de_DE"));
    QCOMPARE(manager.property("currentLanguage").toString(), QStringLiteral("de_DE"));
    QCOMPARE(hello(), QStringLiteral("Hallo"));
    // Choosing a language also changes the default QLocale, not just the translators.
    QCOMPARE(QLocale().name(), QStringLiteral("de_DE"));

    // An unknown code changes nothing.
    logLines.clear();
    manager.setLanguage(QStringLiteral("sv_SE"));
    // Still one emission: the unknown code left the language unchanged.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(lines(QtWarningMsg), QStringList{"Language \"sv_SE\" is not available."});
    QCOMPARE(hello(), QStringLiteral("Hallo"));

    manager.setLanguage(QStringLiteral("en_GB"));
    QCOMPARE(hello(), QStringLiteral("Hello there"));
    // Re-emits languageChanged with the current code even though nothing changed.
    manager.requestCurrentLanguage();
    QCOMPARE(changed.last().at(0).toString(), QStringLiteral("en_GB"));

    // The announced list is every code with a translator, whatever cultures were given.
    manager.setCultures({QStringLiteral("de_DE"), QStringLiteral("sv_SE")});
    // setCultures emits availableLanguagesChanged exactly once.
    QCOMPARE(available.count(), 1);
    QCOMPARE(available.at(0).at(0).toStringList(), (QStringList{"de_DE", "en_GB"}));
}

void TestLanguageManager::findTranslations_data()
{
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QString>("found");
    // Each found value is relative to root and keeps its "." and ".." segments, because
    // findTranslations builds the path from the bin folder without normalising it.
    QTest::newRow("beside the program") << QStringList{"bin/i18n", "share/orvex/i18n"} << "bin/./i18n";
    QTest::newRow("install folder") << QStringList{"install/i18n", "src/i18n"} << "bin/../install/i18n";
    // The folder created at root/../install lies next to root, still inside the temporary folder.
    QTest::newRow("two levels up") << QStringList{"../install/i18n"} << "bin/../../install/i18n";
    QTest::newRow("source folder") << QStringList{"src/i18n"} << "bin/../src/i18n";
    QTest::newRow("installed share folder") << QStringList{"share/orvex/i18n"} << "bin/../share/orvex/i18n";
    // With no candidate folder the bin folder itself comes back, along with a warning.
    QTest::newRow("none") << QStringList{} << "bin";
}

void TestLanguageManager::findTranslations()
{
    QFETCH(QStringList, folders);
    QFETCH(QString, found);
    QTemporaryDir top;
    // root is one level below the temporary folder, so two-levels-up candidates stay inside it.
    const QString root = top.path() + QStringLiteral("/root");
    QDir().mkpath(root + QStringLiteral("/bin"));
    for (const QString& folder : folders)
        QVERIFY(QDir().mkpath(root + QLatin1Char('/') + folder));

    QCOMPARE(LanguageManager::findTranslations(root + QStringLiteral("/bin")),
             root + QLatin1Char('/') + found);
    if (folders.isEmpty()) {
        QCOMPARE(lines(QtWarningMsg),
                 QStringList{"The directory containing the translation files could not be located."});
    }
}

void TestLanguageManager::languageName_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("German") << "de_DE"
                            << "Deutsch";
    QTest::newRow("British English") << "en_GB"
                                     << "British English";
    // The name is the language's own name, with its first letter raised to a capital.
    QTest::newRow("French, first letter raised") << "fr_FR"
                                                 << "Français";
}

void TestLanguageManager::languageName()
{
    QFETCH(QString, code);
    QFETCH(QString, name);
    QCOMPARE(LanguageManager::languageName(code), name);
}

// With a de_DE manager the static formatters use German short formats. An exact midnight, local or
// UTC, gives the date alone; one millisecond later gives the full date and time; invalid input
// gives an empty string.
void TestLanguageManager::dateAndTimeTexts()
{
    QTemporaryDir root;
    QVERIFY(place(root.path(), "de_DE", "de_DE.qm"));
    LanguageManager manager(QStringList{root.path()}, QStringLiteral("de_DE"));
    const QLocale german(QStringLiteral("de_DE"));

    QCOMPARE(LanguageManager::localDateTimeString(QDateTime(someDay, QTime(0, 0))),
             QStringLiteral("04.03.26"));
    QCOMPARE(LanguageManager::localDateTimeString(QDateTime(someDay, QTime(0, 0), Qt::UTC)),
             QStringLiteral("04.03.26"));
    QCOMPARE(LanguageManager::localDateTimeString(QDateTime(someDay, QTime(0, 0, 0, 1))),
             german.toString(QDateTime(someDay, QTime(0, 0, 0, 1)), QLocale::ShortFormat));
    QCOMPARE(LanguageManager::localDateTimeString(QDateTime()), QString());

    const QDateTime utc(someDay, QTime(12, 30), Qt::UTC);
    // The string is read as UTC and shown in local time, so the expectation converts utc the same
    // way.
    QCOMPARE(LanguageManager::localDateTimeStringFromUtcString(QStringLiteral("2026-03-04T12:30:00")),
             german.toString(utc.toLocalTime(), QLocale::ShortFormat));
    QCOMPARE(LanguageManager::localDateTimeStringFromUtcString(QStringLiteral("yesterday")), QString());
    QCOMPARE(LanguageManager::localDateStringFromIsoString(QStringLiteral("2026-03-04")),
             QStringLiteral("04.03.26"));
    // Month 13 cannot be parsed, so the result is empty rather than a guessed date.
    QCOMPARE(LanguageManager::localDateStringFromIsoString(QStringLiteral("2026-13-04")), QString());
    QCOMPARE(LanguageManager::localTimeString(QTime(7, 5)), QStringLiteral("07:05"));
    QCOMPARE(LanguageManager::localTimeString(QTime()), QString());
    QCOMPARE(LanguageManager::localTimeStringFromDateTime(utc),
             german.toString(utc.toLocalTime().time(), QLocale::ShortFormat));
}

// Destroying the manager must clear the registered instance; after that the static formatters fall
// back to the process default locale, here set to ja_JP, until a new manager registers.
void TestLanguageManager::destroyedManagerIsForgotten()
{
    QTemporaryDir root;
    QVERIFY(place(root.path() + "/a", "de_DE", "de_DE.qm"));
    QVERIFY(place(root.path() + "/b", "en_GB", "en_GB.qm"));
    {
        LanguageManager first(QStringList{root.path() + "/a"}, QStringLiteral("de_DE"));
        QCOMPARE(LanguageManager::instance(), &first);
    }
    QVERIFY(!LanguageManager::instance());
    // Without a manager the process's default locale formats.
    QLocale::setDefault(QLocale(QStringLiteral("ja_JP")));
    QCOMPARE(LanguageManager::localDateString(someDay), QStringLiteral("2026/03/04"));

    LanguageManager second(QStringList{root.path() + "/b"}, QStringLiteral("en_GB"));
    QCOMPARE(LanguageManager::instance(), &second);
    QCOMPARE(LanguageManager::localDateString(someDay), QStringLiteral("04/03/2026"));
}

// Runs in a child process so the second manager does not disturb this process. The child must exit
// with 0, print the refusal on stderr, keep the first manager registered and format dates in
// German.
void TestLanguageManager::secondManagerIsRefused()
{
    const ChildResult result = ChildProcess::run(QStringLiteral("two managers"));
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains("Multiple LanguageManager are not supported.\n"), result.err.constData());
    QVERIFY2(result.out.contains("instance first\n"), result.out.constData());
    // The date texts keep the first manager's language.
    QVERIFY2(result.out.contains("date 04.03.26\n"), result.out.constData());
}

ORX_TEST_MAIN_WITH_CHILD(TestLanguageManager, childMain)
#include "tst_languagemanager.moc"
