#include <QtTest>

#include <QMutex>

#include "i18n/languagemanager.h"
#include "other/unifiedstorage.h"

// Translations built for the test: de_DE and en_GB with one text, fr_CA without any. The system
// locale is en_US (set in main before Qt reads it).
namespace {
QMutex logLock;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (qstrcmp(context.category, "18n") == 0 || qstrcmp(context.category, "help") == 0) {
        QMutexLocker locker(&logLock);
        logLines.append(message);
    }
    previousHandler(type, context, message);
}

QStringList lines()
{
    QMutexLocker locker(&logLock);
    return logLines;
}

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

private:
    UnifiedStorage* storage = nullptr;
};

void TestMimicLanguageManager::initTestCase()
{
    previousHandler = qInstallMessageHandler(captureMessage);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QCOMPARE(QLocale::system().name(), QStringLiteral("en_US"));
}

void TestMimicLanguageManager::init()
{
    {
        QMutexLocker locker(&logLock);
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
    const int set = indexOf(QStringLiteral("Successfully set language to de_DE"));
    QVERIFY(set >= 0);
    QVERIFY(indexOf(QStringLiteral("Saved current language de_DE")) > set);
    QVERIFY(indexOf(QStringLiteral("Language from config file: de_DE")) > set);
    QCOMPARE(indexOf(QStringLiteral("Language from system:")), -1);
    // The translator without messages is not taken.
    QVERIFY(indexOf(QStringLiteral("Failed loading because language is empty from")) >= 0);
    // Qt's own translations are not beside the fixtures, as Debian ships none: no failure for that.
    QCOMPARE(indexOf(QStringLiteral("Failed loading language from")), -1);
}

void TestMimicLanguageManager::storedLanguageWithoutFileStaysUnset()
{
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
    const int before = lines().size();
    QCOMPARE(translateText(QStringLiteral("GUI"), QStringLiteral("Alarm beenden")),
             QStringLiteral("Alarm beenden"));
    QCOMPARE(lines().size(), before);
}

void TestMimicLanguageManager::instanceIsClearedWithTheManager()
{
    QCOMPARE(LanguageManager::instance(), nullptr);
    auto* first = new LanguageManager(fixtures(), nullptr);
    QCOMPARE(LanguageManager::instance(), first);
    {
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
    LanguageManager manager(QStringList{fixtures(), fixtures() + QStringLiteral("/../Orxmimic")}, nullptr);
    const QStringList all = lines();
    QCOMPARE(all.filter(QStringLiteral("Loaded language from de_DE")).size(), 1);
    QCOMPARE(all.filter(QStringLiteral("Loaded language from en_GB")).size(), 1);
}

void TestMimicLanguageManager::missingFolderStopsLoading()
{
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
    QCOMPARE(LanguageManager::findTranslations(bin), bin);
    QVERIFY(indexOf(QStringLiteral("The directory containing the translation files could not be located.")) >=
            0);

    // Where an installation keeps them, then the candidates before it in their order.
    QVERIFY(base.mkpath(QStringLiteral("share/orvex/i18n")));
    QCOMPARE(LanguageManager::findTranslations(bin), bin + QStringLiteral("/../share/orvex/i18n"));
    QVERIFY(base.mkpath(QStringLiteral("src/i18n")));
    QCOMPARE(LanguageManager::findTranslations(bin), bin + QStringLiteral("/../src/i18n"));
    QVERIFY(base.mkpath(QStringLiteral("bin/i18n")));
    QCOMPARE(LanguageManager::findTranslations(bin), bin + QStringLiteral("/./i18n"));
}

int main(int argc, char** argv)
{
    qputenv("LC_ALL", "en_US.UTF-8");
    QCoreApplication app(argc, argv);
    TestMimicLanguageManager test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mimiclanguagemanager.moc"
