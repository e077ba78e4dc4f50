#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "helpers/systemhelper.h"
#include "platform/platform.h"

class TestSystemHelper : public QObject
{
    Q_OBJECT
private slots:
    void configurationPathFor_data();
    void configurationPathFor();
    void createsOwnerOnlyFolders();
    void uncreatableFolderThrows();
    void concurrentCreationSucceeds();
    void userIdentity_data();
    void userIdentity();
    void machineIdFormat_data();
    void machineIdFormat();
    void machineIdFromFirstUsableSource();

private:
    QTemporaryDir m_dir;
};

void TestSystemHelper::configurationPathFor_data()
{
    QTest::addColumn<QString>("programData");
    QTest::addColumn<QString>("subFolder");
    QTest::addColumn<QString>("expected");
    const QString base = Platform::defaultDataBase();
    QTest::newRow("both unset") << QString() << QString() << base + "/Velstrom/Orvex";
    QTest::newRow("programdata set") << "/srv/data" << QString() << "/srv/data/Velstrom/Orvex";
    QTest::newRow("both set") << "/srv/data" << "test" << "/srv/data/Velstrom/Orvex/test";
    QTest::newRow("programdata empty, qm_pd set") << "" << "dev" << base + "/Velstrom/Orvex/dev";
    QTest::newRow("qm_pd empty") << "/srv/data" << "" << "/srv/data/Velstrom/Orvex";
}

void TestSystemHelper::configurationPathFor()
{
    QFETCH(QString, programData);
    QFETCH(QString, subFolder);
    QFETCH(QString, expected);
    QCOMPARE(SystemHelper::configurationPathFor(programData, subFolder), expected);
}

void TestSystemHelper::createsOwnerOnlyFolders()
{
    const QString programData = m_dir.filePath("pd");
    qputenv("PROGRAMDATA", programData.toUtf8());
    qputenv("QM_PD", "sub");
    SystemHelper::initConfigurationPath();
    qunsetenv("QM_PD");

    const QString expected = programData + "/Velstrom/Orvex/sub";
    QCOMPARE(SystemHelper::configurationPath(), expected);
    for (const QString& level : {programData, programData + "/Velstrom", expected}) {
        QVERIFY2(QFileInfo(level).isDir(), qPrintable(level));
        QCOMPARE(QFile::permissions(level) & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    }

    QFile file(expected + "/store.db");
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(SystemHelper::restrictToOwner(file.fileName()));
    QCOMPARE(file.permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser);
}

void TestSystemHelper::uncreatableFolderThrows()
{
    // A regular file where a folder should be: even root cannot create the folder.
    QFile blocker(m_dir.filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString before = SystemHelper::configurationPath();
    qputenv("PROGRAMDATA", blocker.fileName().toUtf8());
    try {
        SystemHelper::initConfigurationPath();
        QFAIL("no exception");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Configuration path is inaccessible."));
    }
    QCOMPARE(SystemHelper::configurationPath(), before);
}

// Two programs that start together create the same folders at once: both must get them.
void TestSystemHelper::concurrentCreationSucceeds()
{
    const int threads = 8;
    for (int round = 0; round < 20; ++round) {
        const QString path = m_dir.filePath(QStringLiteral("race%1/Velstrom/Orvex/a/b").arg(round));
        std::atomic<int> ready{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> creators;
        for (int i = 0; i < threads; ++i) {
            creators.emplace_back([&] {
                ++ready;
                while (ready.load() < threads) {
                }
                if (!SystemHelper::createPrivateFolder(path))
                    ++failures;
            });
        }
        for (std::thread& creator : creators)
            creator.join();
        QCOMPARE(failures.load(), 0);
        QVERIFY(QFileInfo(path).isDir());
    }
}

void TestSystemHelper::userIdentity_data()
{
    QTest::addColumn<QStringList>("env"); // USERNAME, CLIENTNAME, COMPUTERNAME, USER, LOGNAME
    QTest::addColumn<QString>("expected");
    const QString host = QSysInfo::machineHostName();
    QTest::newRow("local log-on") << QStringList{"anna", "", "PC1", "", ""} << "anna@PC1";
    QTest::newRow("remote desktop") << QStringList{"anna", "LAPTOP", "PC1", "", ""} << "anna@LAPTOP.PC1";
    QTest::newRow("client and computer") << QStringList{"", "LAPTOP", "PC1", "", ""} << "LAPTOP.PC1";
    QTest::newRow("computer alone") << QStringList{"", "", "PC1", "", ""} << "PC1";
    QTest::newRow("user falls back to USER") << QStringList{"", "", "PC1", "bob", "carl"} << "bob@PC1";
    QTest::newRow("then LOGNAME") << QStringList{"", "", "PC1", "", "carl"} << "carl@PC1";
    QTest::newRow("computer falls back to host") << QStringList{"anna", "", "", "", ""} << "anna@" + host;
}

void TestSystemHelper::userIdentity()
{
    QFETCH(QStringList, env);
    QFETCH(QString, expected);
    const char* names[] = {"USERNAME", "CLIENTNAME", "COMPUTERNAME", "USER", "LOGNAME"};
    for (int i = 0; i < 5; ++i) {
        if (env[i].isEmpty())
            qunsetenv(names[i]);
        else
            qputenv(names[i], env[i].toLocal8Bit());
    }
    QCOMPARE(SystemHelper::userIdentity(), expected);
}

void TestSystemHelper::machineIdFormat_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("expected");
    const QString guid = "0123abcd-4567-89ef-0123-456789abcdef";
    QTest::newRow("machine-id file") << QByteArray("0123abcd456789ef0123456789abcdef\n") << guid;
    QTest::newRow("upper case") << QByteArray("0123ABCD456789EF0123456789ABCDEF") << guid;
    QTest::newRow("quotes and blanks") << QByteArray("  \"0123abcd456789ef0123456789abcdef\" ") << guid;
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("too short") << QByteArray("0123abcd") << QString();
    QTest::newRow("not hex") << QByteArray("0123abcd456789ef0123456789abcdeg") << QString();
}

void TestSystemHelper::machineIdFormat()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, expected);
    QCOMPARE(Platform::formatMachineId(raw), expected);
}

void TestSystemHelper::machineIdFromFirstUsableSource()
{
    QFile bad(m_dir.filePath("bad-id"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("uninitialized\n");
    bad.close();
    QFile good(m_dir.filePath("good-id"));
    QVERIFY(good.open(QIODevice::WriteOnly));
    good.write("ffffffffeeeeddddccccbbbbbbbbbbbb\n");
    good.close();
    QCOMPARE(Platform::machineId({m_dir.filePath("missing"), bad.fileName(), good.fileName()}),
             QStringLiteral("ffffffff-eeee-dddd-cccc-bbbbbbbbbbbb"));
    QCOMPARE(Platform::machineId({m_dir.filePath("missing")}), QString());
}

QTEST_GUILESS_MAIN(TestSystemHelper)
#include "tst_systemhelper.moc"
