#include <QtTest>

#include "other/unifiedstorage.h"

// A snapshot as the simulator keeps it: native values, a mapped QSize and a streamed QPoint
// (QVariant stream of QPoint(3, 4): type 25, not null, 3, 4).
static const char snapshotFixture[] = "{\n"
                                      "  \"native:///language\": \"en_GB\",\n"
                                      "  \"native:///count\": 7,\n"
                                      "  \"native:///list\": [\"a\", 1],\n"
                                      "  \"mapped:///size?QSize\": {\"height\": 20, \"width\": 10},\n"
                                      "  \"binary:///point\": \"AAAAGQAAAAADAAAABA==\"\n"
                                      "}\n";

namespace {
QStringList messages;

void keepMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg)
        messages << message;
}
} // namespace

class TestUnifiedStorage : public QObject
{
    Q_OBJECT
private slots:
    void storeRestoreTakeRemove();
    void instanceIsTheStorageCreatedLast();
    void loadsEveryKindOfMember();
    void skipsMalformedMembers_data();
    void skipsMalformedMembers();
    void badFileChangesNothing_data();
    void badFileChangesNothing();
    void keepCurrent_data();
    void keepCurrent();

private:
    QString writeFile(const QByteArray& content);
    QTemporaryDir m_dir;
    int m_files = 0;
};

QString TestUnifiedStorage::writeFile(const QByteArray& content)
{
    const QString path = m_dir.filePath(QStringLiteral("snapshot%1.json").arg(++m_files));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
    return path;
}

void TestUnifiedStorage::storeRestoreTakeRemove()
{
    UnifiedStorage storage;
    QCOMPARE(storage.restore(QStringLiteral("/absent"), 7), QVariant(7));
    QCOMPARE(storage.restore(QStringLiteral("/absent")), QVariant());
    QVERIFY(!storage.contains(QStringLiteral("/absent")));

    storage.store(QStringLiteral("/a"), 1);
    storage.store(QStringLiteral("/a"), 2);
    QCOMPARE(storage.restore(QStringLiteral("/a"), 7), QVariant(2));
    QCOMPARE(storage.take(QStringLiteral("/a")), QVariant(2));
    QVERIFY(!storage.contains(QStringLiteral("/a")));
    QCOMPARE(storage.take(QStringLiteral("/a")), QVariant());

    storage.store(QStringLiteral("/b"), QStringLiteral("x"));
    storage.remove(QStringLiteral("/absent"));
    QVERIFY(storage.contains(QStringLiteral("/b")));
    storage.remove(QStringLiteral("/b"));
    QVERIFY(!storage.contains(QStringLiteral("/b")));

    storage.store(QStringLiteral("/c"), 3);
    storage.clear();
    QVERIFY(!storage.contains(QStringLiteral("/c")));

    // Reachable through the meta-object, as the simulator calls it.
    QVariant value;
    QVERIFY(QMetaObject::invokeMethod(&storage, "store", Q_ARG(QString, "/d"), Q_ARG(QVariant, 5)));
    QVERIFY(
        QMetaObject::invokeMethod(&storage, "restore", Q_RETURN_ARG(QVariant, value), Q_ARG(QString, "/d")));
    QCOMPARE(value, QVariant(5));
}

void TestUnifiedStorage::instanceIsTheStorageCreatedLast()
{
    UnifiedStorage first;
    QCOMPARE(UnifiedStorage::instance(), &first);
    {
        UnifiedStorage second;
        QCOMPARE(UnifiedStorage::instance(), &second);
    }
    // A destroyed storage is never handed out.
    UnifiedStorage third;
    QCOMPARE(UnifiedStorage::instance(), &third);
}

void TestUnifiedStorage::loadsEveryKindOfMember()
{
    UnifiedStorage storage;
    QSignalSpy loaded(&storage, &UnifiedStorage::snapshotLoaded);
    const QString path = writeFile(snapshotFixture);
    storage.loadSnapshot(path);
    QCOMPARE(loaded.size(), 1);
    QCOMPARE(loaded.at(0).at(0).toString(), path);

    QCOMPARE(storage.restore(QStringLiteral("/language")), QVariant(QStringLiteral("en_GB")));
    // JSON numbers come back as floating-point numbers.
    QCOMPARE(storage.restore(QStringLiteral("/count")), QVariant(7.0));
    QCOMPARE(storage.restore(QStringLiteral("/list")), QVariant(QVariantList{QStringLiteral("a"), 1.0}));
    QCOMPARE(storage.restore(QStringLiteral("/size")), QVariant(QSize(10, 20)));
    QCOMPARE(storage.restore(QStringLiteral("/point")), QVariant(QPoint(3, 4)));
}

void TestUnifiedStorage::skipsMalformedMembers_data()
{
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<QString>("name"); // as the warning quotes it
    QTest::newRow("unknown prefix") << QByteArray("\"plain:///x\": 1") << "plain:///x";
    QTest::newRow("mapped without type") << QByteArray("\"mapped:///x\": {\"width\": 1}") << "mapped:///x";
    QTest::newRow("mapped unknown type")
        << QByteArray("\"mapped:///x?NoSuchType\": {}") << "mapped:///x?NoSuchType";
    QTest::newRow("mapped without converters")
        << QByteArray("\"mapped:///x?QPoint\": {}") << "mapped:///x?QPoint";
    QTest::newRow("prefix not at the start") << QByteArray("\"/native://x\": 1") << "/native://x";
}

void TestUnifiedStorage::skipsMalformedMembers()
{
    QFETCH(QByteArray, member);
    QFETCH(QString, name);
    UnifiedStorage storage;
    const QString path = writeFile("{" + member + ", \"native:///keep\": true, \"native://native://y\": 2}");
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("Snapshot key \"%1\" is malformed.").arg(name)));
    storage.loadSnapshot(path);
    QCOMPARE(storage.restore(QStringLiteral("/keep")), QVariant(true));
    // Every occurrence of the prefix goes.
    QCOMPARE(storage.restore(QStringLiteral("y")), QVariant(2.0));
    QCOMPARE(storage.restore(QStringLiteral("/x")), QVariant());
}

void TestUnifiedStorage::badFileChangesNothing_data()
{
    QTest::addColumn<QByteArray>("content"); // "-" for no file, "<folder>" for one that cannot be read
    QTest::addColumn<QString>("message");    // what is logged above debug level; empty for nothing
    // No snapshot yet is how every first start goes: nothing that looks like a failure.
    QTest::newRow("missing") << QByteArray("-") << QString();
    QTest::newRow("unreadable") << QByteArray("<folder>") << "Failed reading bucket snapshot from";
    QTest::newRow("not json") << QByteArray("{\"native:///a\": ") << "Failed parsing bucket snapshot from";
    QTest::newRow("empty") << QByteArray("") << "Failed parsing bucket snapshot from";
    QTest::newRow("array") << QByteArray("[\"native:///a\"]") << "Failed parsing bucket snapshot from";
}

void TestUnifiedStorage::badFileChangesNothing()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    UnifiedStorage storage;
    storage.store(QStringLiteral("/language"), QStringLiteral("de_DE"));
    QSignalSpy loaded(&storage, &UnifiedStorage::snapshotLoaded);
    QString path = m_dir.filePath(QStringLiteral("absent.json"));
    if (content == "<folder>") {
        path = m_dir.filePath(QStringLiteral("folder.json"));
        QVERIFY(QDir().mkpath(path));
    } else if (content != "-") {
        path = writeFile(content);
    }
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepMessage);
    storage.loadSnapshot(path);
    qInstallMessageHandler(previous);
    QCOMPARE(messages.size(), message.isEmpty() ? 0 : 1);
    if (!message.isEmpty())
        QVERIFY2(messages.first().startsWith(message), qPrintable(messages.first()));
    QCOMPARE(loaded.size(), 0);
    QCOMPARE(storage.restore(QStringLiteral("/language")), QVariant(QStringLiteral("de_DE")));
}

void TestUnifiedStorage::keepCurrent_data()
{
    QTest::addColumn<bool>("keepCurrent");
    QTest::newRow("replace") << false;
    QTest::newRow("keep") << true;
}

void TestUnifiedStorage::keepCurrent()
{
    QFETCH(bool, keepCurrent);
    UnifiedStorage storage;
    storage.store(QStringLiteral("/language"), QStringLiteral("de_DE"));
    storage.store(QStringLiteral("/other"), 1);
    storage.loadSnapshot(writeFile(snapshotFixture), keepCurrent);
    QCOMPARE(storage.restore(QStringLiteral("/language")), QVariant(QStringLiteral("en_GB")));
    QCOMPARE(storage.contains(QStringLiteral("/other")), keepCurrent);
}

QTEST_GUILESS_MAIN(TestUnifiedStorage)
#include "tst_unifiedstorage.moc"
