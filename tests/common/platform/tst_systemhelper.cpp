/*
 * Checks the system helper and platform functions against fixed inputs and against the live
 * process. It covers how the configuration path is built and created with owner-only permissions,
 * user and machine identity taken from environment variables and id files, the host name and
 * administrator status, and the xor and hex byte helpers. Most checks are data-driven: each _data
 * slot supplies rows that the matching slot fetches and compares. Slots set environment variables
 * and the helper's stored configuration path without restoring them, so each slot sees what the
 * slots before it left.
 */
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <unistd.h>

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
    void hostAndAdministrator();
    void xorBytes_data();
    void xorBytes();
    void xorEncodeDecode_data();
    void xorEncodeDecode();
    void xorDecodeRefusesWhatItCannotUndo_data();
    void xorDecodeRefusesWhatItCannotUndo();
    void toHexString_data();
    void toHexString();

private:
    // Scratch folder shared by every slot, removed with the test object; each slot uses its own
    // names inside it.
    QTemporaryDir m_dir;
};

void TestSystemHelper::configurationPathFor_data()
{
    // From the rows: an empty programData falls back to Platform::defaultDataBase(), and an empty
    // subFolder adds no level. The same fixed two-level folder is always appended, so "/srv/data"
    // with "test" ends in ".../test" under that folder.
    QTest::addColumn<QString>("programData");
    QTest::addColumn<QString>("subFolder");
    QTest::addColumn<QString>("expected");
    const QString base = Platform::defaultDataBase();
    QTest::newRow("both unset") << QString() << QString() << base + "/Velstrom/Orvex";
    QTest::newRow("programdata set") << "/srv/data" << QString() << "/srv/data/Velstrom/Orvex";
    QTest::newRow("both set") << "/srv/data"
                              << "test"
                              << "/srv/data/Velstrom/Orvex/test";
    QTest::newRow("programdata empty, qm_pd set") << ""
                                                  << "dev" << base + "/Velstrom/Orvex/dev";
    QTest::newRow("qm_pd empty") << "/srv/data"
                                 << ""
                                 << "/srv/data/Velstrom/Orvex";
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
    // initConfigurationPath takes its input from PROGRAMDATA and QM_PD here. QM_PD is unset right
    // after the call so later slots see no sub folder, while PROGRAMDATA stays set.
    const QString programData = m_dir.filePath("pd");
    qputenv("PROGRAMDATA", programData.toUtf8());
    qputenv("QM_PD", "sub");
    SystemHelper::initConfigurationPath();
    qunsetenv("QM_PD");

    const QString expected = programData + "/Velstrom/Orvex/sub";
    QCOMPARE(SystemHelper::configurationPath(), expected);
    // Every level is checked, the PROGRAMDATA folder itself included. In Qt's permission flags
    // 0x0777 keeps the user, group and other bits and drops the owner ones, so the compare demands
    // read, write and execute for the user and nothing for group or others.
    for (const QString& level : {programData, programData + "/Velstrom", expected}) {
        QVERIFY2(QFileInfo(level).isDir(), qPrintable(level));
        QCOMPARE(QFile::permissions(level) & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    }

    // restrictToOwner on a freshly created file must leave read and write for the user only: no
    // execute, no group or other access.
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
    // A failing initConfigurationPath must leave the stored path as it was before the call.
    const QString before = SystemHelper::configurationPath();
    qputenv("PROGRAMDATA", blocker.fileName().toUtf8());
    try {
        SystemHelper::initConfigurationPath();
        // Reached only when nothing was thrown; the catch also checks the exact message text.
        QFAIL("no exception");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Configuration path is inaccessible."));
    }
    QCOMPARE(SystemHelper::configurationPath(), before);
}

// Two programs that start together create the same folders at once: both must get them.
void TestSystemHelper::concurrentCreationSucceeds()
{
    // Eight threads race on a five-level path under a fresh race folder each round, 20 rounds in
    // all, so several levels are missing when they start.
    const int threads = 8;
    for (int round = 0; round < 20; ++round) {
        const QString path = m_dir.filePath(QStringLiteral("race%1/Velstrom/Orvex/a/b").arg(round));
        std::atomic<int> ready{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> creators;
        for (int i = 0; i < threads; ++i) {
            creators.emplace_back([&] {
                // Spin barrier: each thread counts itself and busy-waits until all eight have
                // arrived, so the createPrivateFolder calls start as close together as possible. A
                // thread that finds a level already made by another thread must still report
                // success.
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
    // Unsetting the empty entries keeps values from earlier rows or from the outer environment out
    // of each case.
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
    // From the rows: 32 hex digits are lower-cased and grouped 8-4-4-4-12 with dashes, and
    // surrounding blanks, a newline and double quotes are stripped. Too few digits or any non-hex
    // digit gives an empty string, never a partial id.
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
    // Sources are tried in order. A missing file and a file whose text does not format are passed
    // over, and the first one that formats wins. With no usable source the result is an empty
    // string.
    QCOMPARE(Platform::machineId({m_dir.filePath("missing"), bad.fileName(), good.fileName()}),
             QStringLiteral("ffffffff-eeee-dddd-cccc-bbbbbbbbbbbb"));
    QCOMPARE(Platform::machineId({m_dir.filePath("missing")}), QString());
}

void TestSystemHelper::hostAndAdministrator()
{
    // The name the kernel holds for this host.
    QFile kernelName(QStringLiteral("/proc/sys/kernel/hostname"));
    // Reads the kernel's name directly; after the trailing newline is trimmed, hostName must match
    // it exactly.
    QVERIFY(kernelName.open(QIODevice::ReadOnly));
    const QString expected = QString::fromLocal8Bit(kernelName.readAll().trimmed());
    QVERIFY(!expected.isEmpty());
    QCOMPARE(SystemHelper::hostName(), expected);
    // isAdministrator must follow the effective user id: true only when it is 0.
    QCOMPARE(SystemHelper::isAdministrator(), ::geteuid() == 0);
}

void TestSystemHelper::xorBytes_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<QByteArray>("expected"); // "refused": empty, with a warning
    // Byte by byte: 0x0f xor 0xff is 0xf0, 0xf0 xor 0x0f is 0xff, and 0xaa xor itself is 0x00.
    QTest::newRow("equally long") << QByteArray::fromHex("0ff0aa") << QByteArray::fromHex("ff0faa")
                                  << QByteArray::fromHex("f0ff00");
    // The result is as long as b: 0x01 xor 0x01 gives 00, 0x02 xor 0x01 gives 03, and a's extra
    // bytes 03 04 are ignored. An empty b gives an empty result without a warning.
    QTest::newRow("as long as b") << QByteArray::fromHex("01020304") << QByteArray::fromHex("0101")
                                  << QByteArray::fromHex("0003");
    QTest::newRow("both empty") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("b empty") << QByteArray("key") << QByteArray() << QByteArray();
    // Never reads past the end of a: a shorter a is refused.
    QTest::newRow("a shorter") << QByteArray("ab") << QByteArray("abc") << QByteArray("refused");
    QTest::newRow("a empty") << QByteArray() << QByteArray("x") << QByteArray("refused");
}

void TestSystemHelper::xorBytes()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(QByteArray, expected);
    // The sentinel becomes the empty result the call must give. ignoreMessage both silences the
    // warning and fails the test if the warning is never logged.
    if (expected == "refused") {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Refusing to xor"));
        expected.clear();
    }
    QCOMPARE(SystemHelper::xorBytes(a, b), expected);
}

void TestSystemHelper::xorEncodeDecode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("firstKey");
    QTest::addColumn<QString>("secondKey");
    QTest::addColumn<QString>("encoded"); // "refused": empty, with a warning
    // The encoded form is base64 text, as xorDecode's warning for other input shows, and decoding
    // it with the same two keys must give back the original text.
    QTest::newRow("ascii") << "pass"
                           << "abcd"
                           << "wxyz"
                           << "ZntpbQ==";
    // Two bytes for the first letter: the keys match the text's length in bytes.
    QTest::newRow("lengths in bytes") << QStringLiteral("äb") << "key"
                                      << "KEY"
                                      << "44RC";
    QTest::newRow("all empty") << ""
                               << ""
                               << ""
                               << "";
    // Text and both keys must have the same length in bytes. A shorter first key, a longer second
    // key or a longer text each gives an empty result and a warning.
    QTest::newRow("first key shorter") << "abc"
                                       << "ke"
                                       << "KEY"
                                       << "refused";
    QTest::newRow("second key longer") << "abc"
                                       << "key"
                                       << "KEYS"
                                       << "refused";
    QTest::newRow("text longer") << "abcd"
                                 << "key"
                                 << "KEY"
                                 << "refused";
}

void TestSystemHelper::xorEncodeDecode()
{
    QFETCH(QString, text);
    QFETCH(QString, firstKey);
    QFETCH(QString, secondKey);
    QFETCH(QString, encoded);
    // A refused encode leaves nothing to decode, so only the encode is checked.
    if (encoded == QLatin1String("refused")) {
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Refusing to xor operands of different lengths"));
        QCOMPARE(SystemHelper::xorEncode(text, firstKey, secondKey), QString());
        return;
    }
    QCOMPARE(SystemHelper::xorEncode(text, firstKey, secondKey), encoded);
    // xorDecode takes the encoded text between the two keys, not after them.
    QCOMPARE(SystemHelper::xorDecode(firstKey, encoded, secondKey), text);
}

void TestSystemHelper::xorDecodeRefusesWhatItCannotUndo_data()
{
    // Every row decodes with the keys abcd and wxyz, four bytes each. An encoded text whose
    // decoded length differs is refused with the length warning, and a character outside base64
    // gets its own warning.
    QTest::addColumn<QString>("encoded");
    QTest::addColumn<QString>("warning");
    QTest::newRow("longer than the keys") << "ZntpbXg="
                                          << "^Refusing to xor operands of different lengths";
    QTest::newRow("shorter than the keys") << "Zntp"
                                           << "^Refusing to xor operands of different lengths";
    QTest::newRow("not base64") << "Znt*bQ=="
                                << "^Refusing to decode a text that is not base64";
}

void TestSystemHelper::xorDecodeRefusesWhatItCannotUndo()
{
    QFETCH(QString, encoded);
    QFETCH(QString, warning);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    QCOMPARE(SystemHelper::xorDecode("abcd", encoded, "wxyz"), QString());
}

void TestSystemHelper::toHexString_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    // Each byte becomes 0x followed by its value in upper-case hex without leading zeros, with
    // bytes separated by one space: 01 0a ff gives 0x1 0xA 0xFF. A zero byte keeps one digit, and
    // no bytes give an empty string.
    QTest::newRow("no leading zeros, upper case") << QByteArray::fromHex("010aff") << "0x1 0xA 0xFF";
    QTest::newRow("zero") << QByteArray(1, '\0') << "0x0";
    QTest::newRow("empty") << QByteArray() << "";
}

void TestSystemHelper::toHexString()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QCOMPARE(SystemHelper::toHexString(bytes), expected);
}

QTEST_GUILESS_MAIN(TestSystemHelper)
#include "tst_systemhelper.moc"
