/*
 * Tests a LanguageManager against fixture translations: which language it picks at construction
 * from a stored setting or the system locale, how it stores and announces changes, its single
 * instance, translation folder lookup, language names and date and time formatting. A message
 * handler copies log lines of two categories into a shared list, and tests search that list by
 * substring and compare positions to check the order of messages. Each test gets a fresh
 * UnifiedStorage from init, deleted in cleanup, and the captured list is emptied before each test.
 * main fixes locale and time zone through the environment before the QCoreApplication exists.
 */
#include <QtTest>

#include <QMutex>

#include "i18n/languagemanager.h"
#include "other/unifiedstorage.h"

// Translations built for the test: de_DE and en_GB with one text, fr_CA without any. The system
// locale is en_US and local time UTC+3 (set in main before Qt reads them).
namespace {
// Guards logLines, since a message handler can be called from any thread that logs.
QMutex logLock;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

// Keeps only messages of the categories "18n" and "help", then passes every message on to the
// handler installed before, so test output still shows them; previousHandler must be set before
// the first message, as it is called unchecked.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (qstrcmp(context.category, "18n") == 0 || qstrcmp(context.category, "help") == 0) {
        QMutexLocker locker(&logLock);
        logLines.append(message);
    }
    previousHandler(type, context, message);
}

// Returns a copy taken under the lock, so callers can search it without holding the lock.
QStringList lines()
{
    QMutexLocker locker(&logLock);
    return logLines;
}

// Gives the index of the first captured line containing part, or -1; tests compare two such
// indexes to prove one message was logged after another.
int indexOf(const QString& part)
{
    const QStringList all = lines();
    for (int i = 0; i < all.size(); ++i) {
        if (all.at(i).contains(part))
            return i;
    }
    return -1;
}

QString fixtures()
{
    // Path of the fixture translations, given by the ORX_I18N_FIXTURES macro.
    return QStringLiteral(ORX_I18N_FIXTURES);
}
} // namespace

class TestMimicLanguageManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void storedLanguageWins();
    void storedLanguageWithoutFileStaysUnset();
    void systemLanguageFamily();
    void unavailableChangeChangesNothing();
    void missingTranslationIsQuiet();
    void instanceIsClearedWithTheManager();
    void sameFileIsLoadedOnce();
    void missingFolderStopsLoading();
    void findTranslations();
    void announcements();
    void languageName_data();
    void languageName();
    void dateAndTimeTexts();

private:
    // Tests store "/language" here before building a manager to stand for a saved choice, and read
    // it back to see what the manager saved.
    UnifiedStorage* storage = nullptr;
};

void TestMimicLanguageManager::initTestCase()
{
    // Installed once for the whole run; the filter rule turns off debug output in every category,
    // so captured lines hold no debug messages.
    previousHandler = qInstallMessageHandler(captureMessage);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    // Confirms that LC_ALL from main took effect; systemLanguageFamily depends on en_US being the
    // system locale.
    QCOMPARE(QLocale::system().name(), QStringLiteral("en_US"));
}

void TestMimicLanguageManager::init()
{
    {
        QMutexLocker locker(&logLock);
        // Emptied per test so indexOf only finds messages logged by the current test.
        logLines.clear();
    }
    storage = new UnifiedStorage;
}

void TestMimicLanguageManager::cleanup()
{
    delete storage;
    storage = nullptr;
}

void TestMimicLanguageManager::storedLanguageWins()
{
    storage->store(QStringLiteral("/language"), QStringLiteral("de_DE"));
    LanguageManager manager(fixtures(), nullptr);
    QCOMPARE(manager.currentLanguage(), QStringLiteral("de_DE"));
    QCOMPARE(translateText(QStringLiteral("GUI"), QStringLiteral("Simulation starten")),
             QStringLiteral("Simulation starten (de_DE)"));
    // Saving and reading the config must both be logged after the language was set.
    const int set = indexOf(QStringLiteral("Successfully set language to de_DE"));
    QVERIFY(set >= 0);
    QVERIFY(indexOf(QStringLiteral("Saved current language de_DE")) > set);
    QVERIFY(indexOf(QStringLiteral("Language from config file: de_DE")) > set);
    // A stored language means the system locale is never consulted.
    QCOMPARE(indexOf(QStringLiteral("Language from system:")), -1);
    // The translator without messages is not taken.
    QVERIFY(indexOf(QStringLiteral("Failed loading because language is empty from")) >= 0);
    // Qt's own translations are not beside the fixtures, as Debian ships none: no failure for that.
    QCOMPARE(indexOf(QStringLiteral("Failed loading language from")), -1);
}

void TestMimicLanguageManager::storedLanguageWithoutFileStaysUnset()
{
    // No fixture exists for fr_FR, so the manager keeps no language, leaves the stored value as it
    // was and applies no translation.
    storage->store(QStringLiteral("/language"), QStringLiteral("fr_FR"));
    LanguageManager manager(fixtures(), nullptr);
    QCOMPARE(manager.currentLanguage(), QString());
    QVERIFY(indexOf(QStringLiteral("Language fr_FR is not available.")) >= 0);
    QCOMPARE(storage->restore(QStringLiteral("/language")).toString(), QStringLiteral("fr_FR"));
    QCOMPARE(translateText(QStringLiteral("GUI"), QStringLiteral("Simulation starten")),
             QStringLiteral("Simulation starten"));
}

void TestMimicLanguageManager::systemLanguageFamily()
{
    // Nothing is stored, and en_US has no fixture, so en_GB is taken from the same language family
    // and then stored; its fixture turns the German source text into English.
    LanguageManager manager(fixtures(), nullptr);
    QCOMPARE(manager.currentLanguage(), QStringLiteral("en_GB"));
    QCOMPARE(storage->restore(QStringLiteral("/language")).toString(), QStringLiteral("en_GB"));
    QVERIFY(indexOf(QStringLiteral("Language from system: en_US")) >= 0);
    QCOMPARE(indexOf(QStringLiteral("is not available")), -1);
    QCOMPARE(translateText(QStringLiteral("GUI"), QStringLiteral("Simulation starten")),
             QStringLiteral("Start simulation"));
}

void TestMimicLanguageManager::unavailableChangeChangesNothing()
{
    LanguageManager manager(fixtures(), nullptr);
    QSignalSpy changed(&manager, &LanguageManager::languageChanged);
    // fr_CA has a file without messages and "xx" has none; neither emits languageChanged nor
    // touches the stored value.
    manager.setLanguage(QStringLiteral("fr_CA"));
    manager.setLanguage(QStringLiteral("xx"));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(manager.currentLanguage(), QStringLiteral("en_GB"));
    QCOMPARE(storage->restore(QStringLiteral("/language")).toString(), QStringLiteral("en_GB"));

    manager.setLanguage(QStringLiteral("de_DE"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("de_DE"));
    QCOMPARE(storage->restore(QStringLiteral("/language")).toString(), QStringLiteral("de_DE"));
}

void TestMimicLanguageManager::missingTranslationIsQuiet()
{
    LanguageManager manager(fixtures(), nullptr);
    // Counting lines before and after an untranslated lookup shows that a missing translation logs
    // nothing.
    const int before = lines().size();
    QCOMPARE(translateText(QStringLiteral("GUI"), QStringLiteral("Alarm beenden")),
             QStringLiteral("Alarm beenden"));
    QCOMPARE(lines().size(), before);
}

void TestMimicLanguageManager::instanceIsClearedWithTheManager()
{
    // Holds only if every manager from earlier tests has been destroyed.
    QCOMPARE(LanguageManager::instance(), nullptr);
    auto* first = new LanguageManager(fixtures(), nullptr);
    QCOMPARE(LanguageManager::instance(), first);
    {
        // A second manager neither takes over the instance nor clears it when it goes out of
        // scope.
        LanguageManager second(fixtures(), nullptr);
        QCOMPARE(LanguageManager::instance(), first);
    }
    QCOMPARE(LanguageManager::instance(), first);
    delete first;
    QCOMPARE(LanguageManager::instance(), nullptr);
    // Its translators left the application with it.
    QCOMPARE(translateText(QStringLiteral("GUI"), QStringLiteral("Simulation starten")),
             QStringLiteral("Simulation starten"));
}

void TestMimicLanguageManager::sameFileIsLoadedOnce()
{
    // Two folders are given; each fixture file must be logged as loaded exactly once across both.
    LanguageManager manager(QStringList{fixtures(), fixtures() + QStringLiteral("/../Orxmimic")}, nullptr);
    const QStringList all = lines();
    QCOMPARE(all.filter(QStringLiteral("Loaded language from de_DE")).size(), 1);
    QCOMPARE(all.filter(QStringLiteral("Loaded language from en_GB")).size(), 1);
}

void TestMimicLanguageManager::missingFolderStopsLoading()
{
    // The missing first folder is reported and ends loading, so the valid second folder is not
    // read and no language is set.
    LanguageManager manager(QStringList{fixtures() + QStringLiteral("/missing"), fixtures()}, nullptr);
    QVERIFY(indexOf(QStringLiteral("doesn't exist.")) >= 0);
    QCOMPARE(lines().filter(QStringLiteral("Loaded language from")).size(), 0);
    QCOMPARE(manager.currentLanguage(), QString());
}

void TestMimicLanguageManager::findTranslations()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QDir base(root.path());
    QVERIFY(base.mkpath(QStringLiteral("bin")));
    const QString bin = root.path() + QStringLiteral("/bin");
    // With no candidate folder present, the given directory itself comes back and a message is
    // logged.
    QCOMPARE(LanguageManager::findTranslations(bin), bin);
    QVERIFY(indexOf(QStringLiteral("The directory containing the translation files could not be located.")) >=
            0);

    // Where an installation keeps them, then the candidates before it in their order.
    QVERIFY(base.mkpath(QStringLiteral("share/orvex/i18n")));
    // Each folder made next takes precedence over those made before it: bin/i18n, then src/i18n,
    // then share/orvex/i18n; the returned paths keep "/../" and "/./" as written.
    QCOMPARE(LanguageManager::findTranslations(bin), bin + QStringLiteral("/../share/orvex/i18n"));
    QVERIFY(base.mkpath(QStringLiteral("src/i18n")));
    QCOMPARE(LanguageManager::findTranslations(bin), bin + QStringLiteral("/../src/i18n"));
    QVERIFY(base.mkpath(QStringLiteral("bin/i18n")));
    QCOMPARE(LanguageManager::findTranslations(bin), bin + QStringLiteral("/./i18n"));
}

void TestMimicLanguageManager::announcements()
{
    LanguageManager manager(fixtures(), nullptr);
    QSignalSpy changed(&manager, &LanguageManager::languageChanged);
    QSignalSpy available(&manager, &LanguageManager::availableLanguagesChanged);

    // The current language is announced on request even though it did not change.
    manager.requestCurrentLanguage();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("en_GB"));

    // Only codes with a translator: fr_CA holds no messages. The cultures given change nothing.
    const QStringList codes{QStringLiteral("de_DE"), QStringLiteral("en_GB")};
    // The request and setCultures each emit the same list, so two emissions are expected.
    manager.requestAvailableLanguages();
    manager.setCultures({QStringLiteral("de_DE"), QStringLiteral("sv_SE")});
    QCOMPARE(available.count(), 2);
    QCOMPARE(available.at(0).at(0).toStringList(), codes);
    QCOMPARE(available.at(1).at(0).toStringList(), codes);

    // The property a user interface binds its texts to, so that they are read again on a change.
    QCOMPARE(manager.property("emptyString"), QVariant(QString()));
    // Reads the meta property to check that its notify signal is languageChanged.
    const QMetaProperty emptyString =
        manager.metaObject()->property(manager.metaObject()->indexOfProperty("emptyString"));
    QCOMPARE(emptyString.notifySignal().name(), QByteArray("languageChanged"));
}

void TestMimicLanguageManager::languageName_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("German") << "de_DE"
                            << "Deutsch";
    // QLocale gives French's native name in lower case; the expected name starts with a capital.
    QTest::newRow("first letter raised") << "fr_FR"
                                         << "Français";
    QTest::newRow("British English") << "en_GB"
                                     << "British English";
    // The C locale has no native language name, so the result is empty.
    QTest::newRow("no native name") << "C"
                                    << "";
}

void TestMimicLanguageManager::languageName()
{
    QFETCH(QString, code);
    QFETCH(QString, name);
    QCOMPARE(LanguageManager::languageName(code), name);
}

void TestMimicLanguageManager::dateAndTimeTexts()
{
    storage->store(QStringLiteral("/language"), QStringLiteral("de_DE"));
    auto* manager = new LanguageManager(fixtures(), nullptr);
    QCOMPARE(manager->currentLanguage(), QStringLiteral("de_DE"));
    // The manager's language formats, not the process's default locale.
    QLocale::setDefault(QLocale(QStringLiteral("ja_JP")));

    // Local time is three hours ahead of UTC (see main): late on the 4th in UTC is the 5th here.
    const QDate day(2026, 3, 4);
    // 22:30 UTC plus three hours is 01:30 on the 5th, which the UTC cases below expect.
    const QDateTime lateUtc(day, QTime(22, 30), Qt::UTC);
    const QDateTime localMorning(day, QTime(9, 15));
    // Every text is formatted while the array is built and checked in the loop, so a failure names
    // its case and the text produced; a time of exactly midnight is expected to print the date
    // alone.
    const struct
    {
        const char* what;
        QString text;
        QString expected;
    } cases[] = {
        {"midnight is the day", LanguageManager::localDateTimeString(QDateTime(day, QTime(0, 0))),
         "04.03.26"},
        {"UTC midnight is not converted",
         LanguageManager::localDateTimeString(QDateTime(day, QTime(0, 0), Qt::UTC)), "04.03.26"},
        {"local date and time", LanguageManager::localDateTimeString(localMorning), "04.03.26 09:15"},
        {"UTC shown in local time", LanguageManager::localDateTimeString(lateUtc), "05.03.26 01:30"},
        {"null date and time", LanguageManager::localDateTimeString(QDateTime()), ""},
        {"UTC text", LanguageManager::localDateTimeStringFromUtcString("2026-03-04T22:30:00"),
         "05.03.26 01:30"},
        {"bad UTC text", LanguageManager::localDateTimeStringFromUtcString("noon"), ""},
        {"date", LanguageManager::localDateString(day), "04.03.26"},
        {"invalid date", LanguageManager::localDateString(QDate(2026, 2, 30)), ""},
        {"ISO date", LanguageManager::localDateStringFromIsoString("2026-03-04"), "04.03.26"},
        {"bad ISO date", LanguageManager::localDateStringFromIsoString("2026-13-04"), ""},
        {"date of UTC", LanguageManager::localDateStringFromDateTime(lateUtc), "05.03.26"},
        {"date of local", LanguageManager::localDateStringFromDateTime(localMorning), "04.03.26"},
        {"time", LanguageManager::localTimeString(QTime(7, 5)), "07:05"},
        {"null time", LanguageManager::localTimeString(QTime()), ""},
        {"time of UTC", LanguageManager::localTimeStringFromDateTime(lateUtc), "01:30"},
        {"time of local", LanguageManager::localTimeStringFromDateTime(localMorning), "09:15"},
        {"time of nothing", LanguageManager::localTimeStringFromDateTime(QDateTime()), ""},
    };
    for (const auto& c : cases)
        QVERIFY2(c.text == c.expected, qPrintable(QStringLiteral("%1: \"%2\"").arg(c.what, c.text)));

    // Without a manager the process's default locale formats.
    delete manager;
    // With the manager gone, the ja_JP default set above formats the date.
    QCOMPARE(LanguageManager::localDateString(day), QStringLiteral("2026/03/04"));
}

int main(int argc, char** argv)
{
    // Both are set before QCoreApplication so Qt reads them; in the POSIX TZ form "ORX-3" a
    // negative offset means three hours east of UTC.
    qputenv("LC_ALL", "en_US.UTF-8");
    qputenv("TZ", "ORX-3");
    QCoreApplication app(argc, argv);
    TestMimicLanguageManager test;
    // Records this source file's folder so QFINDTESTDATA can look up test data relative to it.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mimiclanguagemanager.moc"
