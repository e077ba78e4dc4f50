#include <cstdio>
#include <stdexcept>

#include <unistd.h>

#include <QtTest>

#include "childprocess.h"
#include "helpers/systemhelper.h"

// The identifier is worked out once per process: each scenario runs in a child process,
// started as "<test> --child <scenario> <configuration folder>", which prints what it saw.
static int childMain(int argc, char** argv)
{
    // argv[2] is the scenario and argv[3] the configuration folder; main calls this only with
    // exactly four arguments.
    QCoreApplication app(argc, argv);
    const QString scenario = QString::fromLocal8Bit(argv[2]);
    // Set before the first getIdentifier call, so the cache file sn_cache is looked for in the
    // test's folder.
    SystemHelper::setConfigurationPath(QString::fromLocal8Bit(argv[3]));
    // The "serial" scenario sets a serial number before any identifier is asked for; any other
    // scenario sets none.
    if (scenario == QLatin1String("serial"))
        SystemHelper::setSerialNumber(QStringLiteral("SN-4711"));
    // Two calls: one run must never report two identifiers.
    const QByteArray out =
        SystemHelper::getIdentifier().toUtf8() + '\n' + SystemHelper::getIdentifier().toUtf8() + '\n';
    // Written straight to stdout, which the parent reads back as the child's out.
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    return 0;
}

class TestMimicSystemHelper : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void configurationPathFor_data();
    void configurationPathFor();
    void initConfigurationPathCreatesTheFolder();
    void initConfigurationPathThrowsWhenTheFolderCannotBeMade();
    void identifier_data();
    void identifier();
    void identifierIsStableAcrossRuns();
    void toHexString_data();
    void toHexString();
    void converters();
    void userIdentity_data();
    void userIdentity();
    void machineId();
    void platformValues();
    void xorBytes_data();
    void xorBytes();
    void obfuscate_data();
    void obfuscate();
    void deobfuscateRefusesWhatItCannotUndo();
    void pointAndRectTexts_data();
    void pointAndRectTexts();
    void pointAndRectFromBadTexts_data();
    void pointAndRectFromBadTexts();
    void waitForTheEvent();
    void mapDifference_data();
    void mapDifference();

private:
    // The two identifiers a child reported.
    QStringList runChild(const QString& scenario, const QString& folder);
    QList<ChildResult> m_children; // of this test function, shown in cleanup() if it failed
};

void TestMimicSystemHelper::cleanup()
{
    // Emptied after each test function, so results of one never show up for the next.
    m_children.clear();
}

QStringList TestMimicSystemHelper::runChild(const QString& scenario, const QString& folder)
{
    // The child inherits this process's environment and has 30 s to finish.
    m_children.append(ChildProcess::run(scenario, {folder}, QProcessEnvironment::systemEnvironment(), 30000));
    const ChildResult& child = m_children.last();
    // A child that fails gives an empty list, so the caller's size check fails.
    if (child.exitCode != 0)
        return {};
    // SkipEmptyParts drops the empty piece after the final newline, leaving the two identifiers.
    return QString::fromUtf8(child.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestMimicSystemHelper::configurationPathFor_data()
{
    QTest::addColumn<QString>("programData");
    QTest::addColumn<QString>("subFolder");
    QTest::addColumn<QString>("expected");
    // The base gets a fixed two-level suffix, then the sub folder when it is not empty:
    // "/srv/data" with "lab" ends in ".../Orxmimic/lab".
    QTest::newRow("base") << "/srv/data"
                          << ""
                          << "/srv/data/Velstrom/Orxmimic";
    QTest::newRow("level") << "/srv/data"
                           << "lab"
                           << "/srv/data/Velstrom/Orxmimic/lab";
}

void TestMimicSystemHelper::configurationPathFor()
{
    QFETCH(QString, programData);
    QFETCH(QString, subFolder);
    QFETCH(QString, expected);
    QCOMPARE(SystemHelper::configurationPathFor(programData, subFolder), expected);
}

void TestMimicSystemHelper::initConfigurationPathCreatesTheFolder()
{
    // The test launcher gives every run a fresh PROGRAMDATA.
    const QString programData = qEnvironmentVariable("PROGRAMDATA");
    QVERIFY(!programData.isEmpty());
    // QM_PD names the sub folder; it is removed right after the call so no later test sees it.
    qputenv("QM_PD", "lab");
    SystemHelper::initConfigurationPath();
    qunsetenv("QM_PD");
    const QString expected = QDir(programData).absolutePath() + QStringLiteral("/Velstrom/Orxmimic/lab");
    QCOMPARE(SystemHelper::configurationPath(), expected);
    QVERIFY(QFileInfo(expected).isDir());
    // Every level it made is owner-only, as the suite's other configuration folders.
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    for (const QString& level : {QStringLiteral("/Velstrom"), QStringLiteral("/Velstrom/Orxmimic"),
                                 QStringLiteral("/Velstrom/Orxmimic/lab")}) {
        const QFile::Permissions permissions = QFileInfo(programData + level).permissions();
        // The User bits are masked out because on Unix they describe the current user, not the
        // file; group and other must have no rights at all.
        QCOMPARE(permissions & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser), ownerOnly);
    }

    // The default base without PROGRAMDATA: the user's data folder, or /var/lib for root.
    const QString unset = SystemHelper::configurationPathFor(QString(), QString());
    QVERIFY(unset.endsWith(QLatin1String("/Velstrom/Orxmimic")));
    QVERIFY(QDir::isAbsolutePath(unset));
}

void TestMimicSystemHelper::initConfigurationPathThrowsWhenTheFolderCannotBeMade()
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QByteArray saved = qgetenv("PROGRAMDATA");
    // PROGRAMDATA points at a regular file, so no folder can be made beneath it and the exact
    // runtime_error message is expected.
    qputenv("PROGRAMDATA", blocker.fileName().toLocal8Bit());
    bool thrown = false;
    try {
        SystemHelper::initConfigurationPath();
    } catch (const std::runtime_error& error) {
        thrown = QByteArray(error.what()) == "Configuration path is inaccessible.";
    }
    // Restored before QVERIFY, which returns early on failure and would otherwise leave the bad
    // value in place.
    qputenv("PROGRAMDATA", saved);
    QVERIFY(thrown);
}

void TestMimicSystemHelper::identifier_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QByteArray>("cache");      // "-" for no cache file
    QTest::addColumn<QString>("expected");      // "uuid" for a new UUID
    QTest::addColumn<QByteArray>("cacheAfter"); // "-" for no file, "same" for the identifier

    // A serial number is used as the identifier and leaves sn_cache as it was, whether or not one
    // existed.
    QTest::newRow("serial number wins") << "serial" << QByteArray("-") << "SN-4711" << QByteArray("-");
    QTest::newRow("serial number leaves the cache alone")
        << "serial" << QByteArray("cached-id") << "SN-4711" << QByteArray("cached-id");
    QTest::newRow("first run writes a uuid") << "plain" << QByteArray("-") << "uuid" << QByteArray("same");
    // A cached text is used as it stands; a trailing line end is dropped from the identifier but
    // the file is not rewritten.
    QTest::newRow("cached text") << "plain" << QByteArray("ABC") << "ABC" << QByteArray("ABC");
    QTest::newRow("line end dropped") << "plain" << QByteArray("ABC\r\n") << "ABC" << QByteArray("ABC\r\n");
    // An empty or blank cache is replaced by a new UUID; a folder named sn_cache cannot be read,
    // so a UUID is made and the folder stays.
    QTest::newRow("empty counts as missing") << "plain" << QByteArray("") << "uuid" << QByteArray("same");
    QTest::newRow("unreadable cache is left alone")
        << "plain" << QByteArray("<folder>") << "uuid" << QByteArray("<folder>");
    QTest::newRow("blank counts as missing") << "plain" << QByteArray(" \n") << "uuid" << QByteArray("same");
}

void TestMimicSystemHelper::identifier()
{
    QFETCH(QString, scenario);
    QFETCH(QByteArray, cache);
    QFETCH(QString, expected);
    QFETCH(QByteArray, cacheAfter);

    // Each row gets its own temporary folder, so no row sees another's cache.
    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("sn_cache")));
    if (cache == "<folder>") {
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("sn_cache")));
    } else if (cache != "-") {
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(cache);
        file.close();
    }
    const QStringList ids = runChild(scenario, folder.path());
    QCOMPARE(ids.size(), 2);
    // Both calls in the same run must give the same identifier.
    QCOMPARE(ids.at(1), ids.at(0));
    if (expected == QLatin1String("uuid")) {
        // Thirty-six characters is the UUID text form without braces; it must parse as a UUID and
        // be all lower case.
        QCOMPARE(ids.at(0).size(), 36);
        QVERIFY(!QUuid::fromString(ids.at(0)).isNull());
        QCOMPARE(ids.at(0), ids.at(0).toLower());
    } else {
        QCOMPARE(ids.at(0), expected);
    }
    if (cacheAfter == "<folder>") {
        QVERIFY(QFileInfo(file.fileName()).isDir());
    } else if (cacheAfter == "-") {
        QVERIFY(!file.exists());
    } else {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), cacheAfter == "same" ? ids.at(0).toUtf8() : cacheAfter);
        // One it wrote is owner-only.
        if (cacheAfter == "same")
            QCOMPARE(file.permissions() & ~(QFile::ReadUser | QFile::WriteUser),
                     QFile::ReadOwner | QFile::WriteOwner);
    }
}

void TestMimicSystemHelper::identifierIsStableAcrossRuns()
{
    QTemporaryDir folder;
    const QStringList first = runChild(QStringLiteral("plain"), folder.path());
    // The second run finds the cache the first wrote, so both print the same identifiers.
    const QStringList second = runChild(QStringLiteral("plain"), folder.path());
    QCOMPARE(first.size(), 2);
    QCOMPARE(second, first);

    // A folder where no file can be made: still one identifier for the whole run.
    QFile blocker(folder.filePath(QStringLiteral("blocker")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A path below a regular file cannot be created, so nothing is stored, yet one run still
    // reports a single 36-character identifier twice.
    const QStringList unwritable =
        runChild(QStringLiteral("plain"), blocker.fileName() + QStringLiteral("/sub"));
    QCOMPARE(unwritable.size(), 2);
    QCOMPARE(unwritable.at(1), unwritable.at(0));
    QCOMPARE(unwritable.at(0).size(), 36);
}

void TestMimicSystemHelper::toHexString_data()
{
    // Each byte becomes "0x" and upper-case hex without a leading zero, joined by blanks: 00 1f ff
    // gives "0x0 0x1F 0xFF"; no bytes give an empty text.
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("one") << QByteArray::fromHex("0a") << "0xA";
    QTest::newRow("several") << QByteArray::fromHex("001fff") << "0x0 0x1F 0xFF";
}

void TestMimicSystemHelper::toHexString()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, expected);
    QCOMPARE(SystemHelper::toHexString(data), expected);
}

void TestMimicSystemHelper::converters()
{
    const int typeId = QMetaType::QPoint;
    // No converter is registered for QPoint beforehand, and fromStorableForm then gives an invalid
    // QVariant.
    QVERIFY(!SystemHelper::hasConverter(typeId));
    QCOMPARE(SystemHelper::fromStorableForm({}, typeId), QVariant());
    SystemHelper::registerConverter(
        typeId,
        [](const QVariant& v) {
            return QVariantMap{{"x", v.toPoint().x()}, {"y", v.toPoint().y()}};
        },
        [](const QVariantMap& m) { return QVariant(QPoint(m.value("x").toInt(), m.value("y").toInt())); });
    QVERIFY(SystemHelper::hasConverter(typeId));
    // toStorableForm picks the converter by the value's type, and fromStorableForm by the type id
    // passed to it.
    const QVariantMap form = SystemHelper::toStorableForm(QPoint(3, 4));
    QCOMPARE(form, (QVariantMap{{"x", 3}, {"y", 4}}));
    QCOMPARE(SystemHelper::fromStorableForm(form, typeId), QVariant(QPoint(3, 4)));
}

void TestMimicSystemHelper::userIdentity_data()
{
    // The variables set for a row; the others of USERNAME, CLIENTNAME, COMPUTERNAME, USER and
    // LOGNAME are unset.
    QTest::addColumn<QStringList>("set");
    QTest::addColumn<QString>("expected");
    const QString host = QSysInfo::machineHostName();
    QTest::newRow("all three") << QStringList{"USERNAME=eva", "CLIENTNAME=THIN", "COMPUTERNAME=HOST"}
                               << "eva@THIN.HOST";
    QTest::newRow("no client") << QStringList{"USERNAME=eva", "COMPUTERNAME=HOST"} << "eva@HOST";
    QTest::newRow("client without user")
        << QStringList{"CLIENTNAME=THIN", "COMPUTERNAME=HOST"} << "THIN.HOST";
    QTest::newRow("computer only") << QStringList{"COMPUTERNAME=HOST"} << "HOST";
    QTest::newRow("Linux names") << QStringList{"USER=tom", "LOGNAME=other"} << "tom@" + host;
    QTest::newRow("login name last") << QStringList{"LOGNAME=lena"} << "lena@" + host;
    QTest::newRow("USERNAME first") << QStringList{"USERNAME=eva", "USER=tom", "COMPUTERNAME=HOST"}
                                    << "eva@HOST";
}

void TestMimicSystemHelper::userIdentity()
{
    QFETCH(QStringList, set);
    QFETCH(QString, expected);
    // All five are cleared first, so variables of the machine running the test cannot leak into a
    // row.
    for (const char* name : {"USERNAME", "CLIENTNAME", "COMPUTERNAME", "USER", "LOGNAME"})
        qunsetenv(name);
    for (const QString& assignment : qAsConst(set))
        qputenv(assignment.section('=', 0, 0).toLocal8Bit().constData(),
                assignment.section('=', 1).toLocal8Bit());
    QCOMPARE(SystemHelper::userIdentity(), expected);
}

void TestMimicSystemHelper::machineId()
{
    QTemporaryDir dir;
    // Returns the file's path on a complete write and an empty text otherwise.
    const auto write = [&dir](const char* name, const QByteArray& content) {
        QFile file(dir.filePath(QLatin1String(name)));
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() ? file.fileName()
                                                                                        : QString();
    };
    const QString missing = dir.filePath(QStringLiteral("missing"));
    const QString broken = write("broken", "not a machine id\n");
    const QString quoted = write("quoted", " \"00112233445566778899AABBCCDDEEFF\"\n");
    // The files are tried in order: a missing one and one without an id are skipped, and the
    // quoted 32 hex digits with surrounding blanks become lower case in 8-4-4-4-12 groups.
    QCOMPARE(SystemHelper::machineId({missing, broken, quoted}),
             QStringLiteral("00112233-4455-6677-8899-aabbccddeeff"));

    // When no file holds an id, a warning is logged and the result is empty.
    QTest::ignoreMessage(QtWarningMsg, "No machine id found!");
    QCOMPARE(SystemHelper::machineId({missing, broken}), QString());
}

void TestMimicSystemHelper::platformValues()
{
    QCOMPARE(SystemHelper::productVersion(), QSysInfo::productVersion());
    // Administrator means an effective user id of 0.
    QCOMPARE(SystemHelper::isUserAdmin(), ::geteuid() == 0);
}

void TestMimicSystemHelper::xorBytes_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("refused"); // empty, with a warning
    // The result is as long as the key: a5a5 xor ff00 is 5aa5, and with the one-byte key f0 only
    // 0f is used, giving ff.
    QTest::newRow("same length") << QByteArray::fromHex("a5a5") << QByteArray::fromHex("ff00")
                                 << QByteArray::fromHex("5aa5") << false;
    QTest::newRow("key's length") << QByteArray::fromHex("0f0f0f") << QByteArray::fromHex("f0")
                                  << QByteArray::fromHex("ff") << false;
    // An empty key gives an empty result without a warning, whereas data shorter than its key is
    // refused with one.
    QTest::newRow("empty key") << QByteArray("data") << QByteArray() << QByteArray() << false;
    // Nothing is read past the end of the data.
    QTest::newRow("data shorter") << QByteArray::fromHex("01") << QByteArray::fromHex("0102") << QByteArray()
                                  << true;
}

void TestMimicSystemHelper::xorBytes()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, expected);
    QFETCH(bool, refused);
    if (refused)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Refusing to xor")));
    QCOMPARE(SystemHelper::xorBytes(data, key), expected);
}

void TestMimicSystemHelper::obfuscate_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("c");
    QTest::addColumn<QString>("encoded"); // empty: refused with a warning
    // Per these rows, the encoded text is as long as b's bytes (four characters give eight in
    // base64, two give four); a shorter than c, or c shorter than the text, is refused.
    QTest::newRow("keys as long as the text") << "abcd"
                                              << "pass"
                                              << "wxyz"
                                              << "ZntpbQ==";
    QTest::newRow("longer keys") << "abcdef"
                                 << "pw"
                                 << "wxyz"
                                 << "Zm0=";
    QTest::newRow("a shorter than c") << "abc"
                                      << "pw"
                                      << "wxyz"
                                      << "";
    QTest::newRow("c shorter than the text") << "abcd"
                                             << "pass"
                                             << "wxy"
                                             << "";
}

void TestMimicSystemHelper::obfuscate()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QString, c);
    QFETCH(QString, encoded);
    // An empty expected text marks a refusal, and QTest fails the row unless the warning appears.
    if (encoded.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Refusing to xor")));
        QCOMPARE(SystemHelper::obfuscate(a, b, c), QString());
        return;
    }
    QCOMPARE(SystemHelper::obfuscate(a, b, c), encoded);
    // Decoding with the same a and c must give b back.
    QCOMPARE(SystemHelper::deobfuscate(a, encoded, c), b);
}

void TestMimicSystemHelper::deobfuscateRefusesWhatItCannotUndo()
{
    // Three refusals, each with its warning and an empty result: c too short, a too short, and a
    // '*' that is not base64.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Refusing to xor")));
    QCOMPARE(
        SystemHelper::deobfuscate(QStringLiteral("abcd"), QStringLiteral("ZntpbQ=="), QStringLiteral("wx")),
        QString());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Refusing to xor")));
    QCOMPARE(
        SystemHelper::deobfuscate(QStringLiteral("ab"), QStringLiteral("ZntpbQ=="), QStringLiteral("wxyz")),
        QString());
    QTest::ignoreMessage(QtWarningMsg, "Refusing to decode a text that is not base64");
    QCOMPARE(
        SystemHelper::deobfuscate(QStringLiteral("abcd"), QStringLiteral("Znt*bQ=="), QStringLiteral("wxyz")),
        QString());
}

void TestMimicSystemHelper::pointAndRectTexts_data()
{
    QTest::addColumn<QRectF>("rect");
    QTest::addColumn<QString>("pointText");
    QTest::addColumn<QString>("rectText");
    // A point is "x,y" and a rectangle "x,y wxh", each number with six significant digits, so
    // 1234567 becomes 1.23457e+06.
    QTest::newRow("whole numbers") << QRectF(10, 20, 300, 400) << "10,20"
                                   << "10,20 300x400";
    QTest::newRow("fractions and signs") << QRectF(-1.5, 0.25, 2.5, 0) << "-1.5,0.25"
                                         << "-1.5,0.25 2.5x0";
    QTest::newRow("six significant digits") << QRectF(1234567, 0.5, 1, 2) << "1.23457e+06,0.5"
                                            << "1.23457e+06,0.5 1x2";
}

void TestMimicSystemHelper::pointAndRectTexts()
{
    QFETCH(QRectF, rect);
    QFETCH(QString, pointText);
    QFETCH(QString, rectText);
    QCOMPARE(SystemHelper::pointFToString(rect.topLeft()), pointText);
    QCOMPARE(SystemHelper::rectFToString(rect), rectText);
    // Read back in single precision, from the digits the text kept.
    const QRectF kept(QPointF(pointText.section(',', 0, 0).toFloat(), pointText.section(',', 1).toFloat()),
                      QSizeF(float(rect.width()), float(rect.height())));
    QCOMPARE(SystemHelper::pointFFromString(pointText), kept.topLeft());
    QCOMPARE(SystemHelper::rectFFromString(rectText), kept);
}

void TestMimicSystemHelper::pointAndRectFromBadTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QPointF>("point");
    QTest::addColumn<QRectF>("rect");
    // Commas split a point, and empty parts are dropped, so ",1,,2," is (1, 2); any part count but
    // two gives a null point, and text that is no number reads as 0.
    QTest::newRow("empty") << "" << QPointF() << QRectF();
    QTest::newRow("three parts") << "1,2,3" << QPointF() << QRectF();
    QTest::newRow("empty parts dropped") << ",1,,2," << QPointF(1, 2) << QRectF();
    QTest::newRow("not numbers count as 0") << "a,7" << QPointF(0, 7) << QRectF();
    // Rectangle text is point, blank, "wxh" with extra blanks ignored; read as a point, "1,2 3x4"
    // gives (1, 0) because "2 3x4" is no number.
    QTest::newRow("rect without size") << "1,2 3" << QPointF(1, 0) << QRectF();
    QTest::newRow("rect with half a size") << "1,2 3x" << QPointF(1, 0) << QRectF();
    QTest::newRow("rect with three parts") << "1,2 3x4 5" << QPointF(1, 0) << QRectF();
    QTest::newRow("rect with extra blanks") << "  1,2   3x4 " << QPointF(1, 0) << QRectF(1, 2, 3, 4);
}

void TestMimicSystemHelper::pointAndRectFromBadTexts()
{
    QFETCH(QString, text);
    QFETCH(QPointF, point);
    QFETCH(QRectF, rect);
    QCOMPARE(SystemHelper::pointFFromString(text), point);
    QCOMPARE(SystemHelper::rectFFromString(text), rect);
}

void TestMimicSystemHelper::waitForTheEvent()
{
    // The condition comes true by an event that only the wait's own event processing delivers.
    bool delivered = false;
    QObject context;
    // The queued call runs only when events are processed, so waitFor comes true only if it
    // processes events while it waits.
    QMetaObject::invokeMethod(
        &context, [&delivered] { delivered = true; }, Qt::QueuedConnection);
    QVERIFY(!delivered);
    // The long timeout is just an upper bound; the wait ends as soon as the condition holds.
    QVERIFY(SystemHelper::waitFor([&delivered] { return delivered; }, 600000));

    // A condition that holds already is met, even with no time to wait.
    QVERIFY(SystemHelper::waitFor([] { return true; }, 0));
    QVERIFY(!SystemHelper::waitFor([] { return false; }, 0));
    QVERIFY(!SystemHelper::waitFor(nullptr, 0));
}

void TestMimicSystemHelper::mapDifference_data()
{
    QTest::addColumn<QVariantMap>("first");
    QTest::addColumn<QVariantMap>("second");
    QTest::addColumn<QVariantMap>("expected");
    // mapDifference keeps the entries of first that are missing from second or differ there,
    // recursing into nested maps; entries only in second are ignored.
    const QVariantMap nested{{"ip", "10.0.0.2"}, {"dhcp", true}};
    QTest::newRow("equal") << QVariantMap{{"a", 1}, {"n", nested}} << QVariantMap{{"a", 1}, {"n", nested}}
                           << QVariantMap();
    QTest::newRow("changed value") << QVariantMap{{"a", 1}, {"b", "x"}} << QVariantMap{{"a", 2}, {"b", "x"}}
                                   << QVariantMap{{"a", 1}};
    QTest::newRow("only in first") << QVariantMap{{"a", 1}} << QVariantMap() << QVariantMap{{"a", 1}};
    QTest::newRow("only in second") << QVariantMap() << QVariantMap{{"a", 1}} << QVariantMap();
    QTest::newRow("nested entry") << QVariantMap{{"n", nested}}
                                  << QVariantMap{{"n", QVariantMap{{"ip", "10.0.0.3"}, {"dhcp", true}}}}
                                  << QVariantMap{{"n", QVariantMap{{"ip", "10.0.0.2"}}}};
    // A nested map set against a value that is no map is kept whole, and a nested map that is
    // empty leaves nothing.
    QTest::newRow("nested against no map")
        << QVariantMap{{"n", nested}} << QVariantMap{{"n", 5}} << QVariantMap{{"n", nested}};
    QTest::newRow("empty nested map") << QVariantMap{{"n", QVariantMap()}} << QVariantMap() << QVariantMap();
}

void TestMimicSystemHelper::mapDifference()
{
    QFETCH(QVariantMap, first);
    QFETCH(QVariantMap, second);
    QFETCH(QVariantMap, expected);
    QCOMPARE(SystemHelper::mapDifference(first, second), expected);
}

int main(int argc, char** argv)
{
    // childMain makes its own QCoreApplication, so a child run must branch off before main makes
    // one here.
    if (argc == 4 && qstrcmp(argv[1], "--child") == 0)
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestMimicSystemHelper tc;
    // Otherwise the file runs as a normal test, with this source's folder as the base for test
    // data.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_mimicsystemhelper.moc"
