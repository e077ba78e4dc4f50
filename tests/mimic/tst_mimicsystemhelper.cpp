#include <cstdio>
#include <stdexcept>

#include <QtTest>

#include "helpers/systemhelper.h"

// The identifier is worked out once per process: each scenario runs in a child process,
// started as "<test> --child <scenario> <configuration folder>", which prints what it saw.
static int childMain(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString scenario = QString::fromLocal8Bit(argv[2]);
    SystemHelper::setConfigurationPath(QString::fromLocal8Bit(argv[3]));
    if (scenario == QLatin1String("serial"))
        SystemHelper::setSerialNumber(QStringLiteral("SN-4711"));
    // Two calls: one run must never report two identifiers.
    const QByteArray out =
        SystemHelper::getIdentifier().toUtf8() + '\n' + SystemHelper::getIdentifier().toUtf8() + '\n';
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    return 0;
}

class TestMimicSystemHelper : public QObject
{
    Q_OBJECT
private slots:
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

private:
    // The two identifiers a child reported.
    static QStringList runChild(const QString& scenario, const QString& folder);
};

QStringList TestMimicSystemHelper::runChild(const QString& scenario, const QString& folder)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), scenario, folder});
    if (!child.waitForFinished(30000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return {};
    return QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestMimicSystemHelper::configurationPathFor_data()
{
    QTest::addColumn<QString>("programData");
    QTest::addColumn<QString>("subFolder");
    QTest::addColumn<QString>("expected");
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
    qputenv("PROGRAMDATA", blocker.fileName().toLocal8Bit());
    bool thrown = false;
    try {
        SystemHelper::initConfigurationPath();
    } catch (const std::runtime_error& error) {
        thrown = QByteArray(error.what()) == "Configuration path is inaccessible.";
    }
    qputenv("PROGRAMDATA", saved);
    QVERIFY(thrown);
}

void TestMimicSystemHelper::identifier_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QByteArray>("cache");      // "-" for no cache file
    QTest::addColumn<QString>("expected");      // "uuid" for a new UUID
    QTest::addColumn<QByteArray>("cacheAfter"); // "-" for no file, "same" for the identifier

    QTest::newRow("serial number wins") << "serial" << QByteArray("-") << "SN-4711" << QByteArray("-");
    QTest::newRow("serial number leaves the cache alone")
        << "serial" << QByteArray("cached-id") << "SN-4711" << QByteArray("cached-id");
    QTest::newRow("first run writes a uuid") << "plain" << QByteArray("-") << "uuid" << QByteArray("same");
    QTest::newRow("cached text") << "plain" << QByteArray("ABC") << "ABC" << QByteArray("ABC");
    QTest::newRow("line end dropped") << "plain" << QByteArray("ABC\r\n") << "ABC" << QByteArray("ABC\r\n");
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
    QCOMPARE(ids.at(1), ids.at(0));
    if (expected == QLatin1String("uuid")) {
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
    const QStringList second = runChild(QStringLiteral("plain"), folder.path());
    QCOMPARE(first.size(), 2);
    QCOMPARE(second, first);

    // A folder where no file can be made: still one identifier for the whole run.
    QFile blocker(folder.filePath(QStringLiteral("blocker")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QStringList unwritable =
        runChild(QStringLiteral("plain"), blocker.fileName() + QStringLiteral("/sub"));
    QCOMPARE(unwritable.size(), 2);
    QCOMPARE(unwritable.at(1), unwritable.at(0));
    QCOMPARE(unwritable.at(0).size(), 36);
}

void TestMimicSystemHelper::toHexString_data()
{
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
    QVERIFY(!SystemHelper::hasConverter(typeId));
    QCOMPARE(SystemHelper::fromStorableForm({}, typeId), QVariant());
    SystemHelper::registerConverter(
        typeId,
        [](const QVariant& v) {
            return QVariantMap{{"x", v.toPoint().x()}, {"y", v.toPoint().y()}};
        },
        [](const QVariantMap& m) { return QVariant(QPoint(m.value("x").toInt(), m.value("y").toInt())); });
    QVERIFY(SystemHelper::hasConverter(typeId));
    const QVariantMap form = SystemHelper::toStorableForm(QPoint(3, 4));
    QCOMPARE(form, (QVariantMap{{"x", 3}, {"y", 4}}));
    QCOMPARE(SystemHelper::fromStorableForm(form, typeId), QVariant(QPoint(3, 4)));
}

int main(int argc, char** argv)
{
    if (argc == 4 && qstrcmp(argv[1], "--child") == 0)
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestMimicSystemHelper tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_mimicsystemhelper.moc"
