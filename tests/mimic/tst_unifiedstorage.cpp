/*
 * Exercises UnifiedStorage, an in-memory key–value store that also loads from and saves to JSON
 * snapshot files. Qt Test runs the private slots in declaration order, and each test builds its
 * own storage. File-based tests write numbered files into the fixture's shared temporary folder
 * through writeFile. Saving answers asynchronously through snapshotSaved or snapshotWriteError, so
 * tests go through saveAndWait before they look at the file. The namespace helpers capture
 * warnings, describe a folder tree by mode and bytes, and cap file size so that a write fails.
 */
#include <csignal>
#include <optional>

#include <sys/resource.h>
#include <sys/stat.h>

#include <QtTest>

#include <QColor>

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
// Filled by keepMessage while it is the installed handler; badFileChangesNothing clears it before
// each load, so it holds only that load's output.
QStringList messages;

void keepMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // Debug output is dropped, so only warnings and worse are counted against the zero or one
    // message a row expects.
    if (type != QtDebugMsg)
        messages << message;
}

// Saves and waits for the writer's answer from its pool thread: "snapshotSaved <path>",
// "snapshotWriteError <path>", or nothing when none came.
QString saveAndWait(UnifiedStorage& storage, const QString& path)
{
    QStringList answers;
    // Because receiver lives here, the lambdas run on this thread's event loop, which qWaitFor
    // spins, so answers is never touched from the pool thread. The connections end with receiver
    // when the function returns, so a late signal cannot write into the dead list.
    QObject receiver; // in this thread, so the answers arrive queued
    QObject::connect(&storage, &UnifiedStorage::snapshotSaved, &receiver,
                     [&](const QString& saved) { answers << QStringLiteral("snapshotSaved ") + saved; });
    QObject::connect(&storage, &UnifiedStorage::snapshotWriteError, &receiver, [&](const QString& failed) {
        answers << QStringLiteral("snapshotWriteError ") + failed;
    });
    storage.saveSnapshot(path);
    // On a timeout the empty string returned fails every comparison against an expected answer.
    if (!QTest::qWaitFor([&] { return !answers.isEmpty(); }, 60000))
        return QString();
    return answers.first();
}

// A file's permission bits.
mode_t modeOf(const QString& path)
{
    struct stat status;
    // Masks to the twelve mode bits. For example, a file created as owner read/write gives 0600. A
    // failed stat gives all ones, which never equals a real mode, so a missing file shows up as a
    // mismatch.
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : ~mode_t(0);
}

// Every entry under a folder: a file's mode and bytes, a folder's mode.
QMap<QString, QByteArray> treeOf(const QString& folder)
{
    QMap<QString, QByteArray> tree;
    // Hidden and system entries are included, so a leftover temporary file from a failed save
    // changes the tree.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The mode is written in octal. A folder with mode 0700 gives "700 folder"; a 0644 file
        // holding "old" gives "644 file old" once its bytes are appended below.
        QByteArray entry =
            QByteArray::number(modeOf(path), 8) + (it.fileInfo().isDir() ? " folder" : " file");
        QFile file(path);
        if (it.fileInfo().isFile() && file.open(QIODevice::ReadOnly))
            entry += ' ' + file.readAll();
        tree.insert(path, entry);
    }
    return tree;
}

// Writes that would make a file larger than this fail, for root as for anyone.
class FileSizeLimit
{
public:
    // Only the soft limit changes; every other field comes from the current limits. The limit
    // applies to the whole process, so it also binds the writer's pool thread.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
        // With SIGXFSZ at its default action, crossing the limit would end the test process;
        // ignored, the write instead returns an error that the storage has to handle.
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit()
    {
        // Restores the limit and the old signal action, so later tests write without a cap.
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    // Limits as they were before construction, put back by the destructor.
    rlimit m_previous{};
    // SIGXFSZ action that was replaced, reinstalled by the destructor.
    void (*m_handler)(int) = nullptr;
};
} // namespace

// A slot ending in _data supplies the rows for the slot of the same name.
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
    void removeByPattern_data();
    void removeByPattern();
    void fixOldKeynames_data();
    void fixOldKeynames();
    void savedSnapshotLoadsBackWhole();
    void lastSaveWinsAndIsWaitedFor();
    void failedSaveKeepsOldSnapshot_data();
    void failedSaveKeepsOldSnapshot();

private:
    QString writeFile(const QByteArray& content);
    // Lives as long as the fixture, so files from earlier tests stay beside later ones;
    // writeFile's counter keeps their names apart.
    QTemporaryDir m_dir;
    int m_files = 0;
};

// Names run snapshot1.json, snapshot2.json, and so on, so no row overwrites another's file. If
// open fails, the path is still returned and the load sees a missing file.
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
    // An absent key yields the given default, or an invalid QVariant when no default is passed.
    QCOMPARE(storage.restore(QStringLiteral("/absent"), 7), QVariant(7));
    QCOMPARE(storage.restore(QStringLiteral("/absent")), QVariant());
    QVERIFY(!storage.contains(QStringLiteral("/absent")));

    storage.store(QStringLiteral("/a"), 1);
    // A second store on the same key replaces the value, so restore sees 2.
    storage.store(QStringLiteral("/a"), 2);
    QCOMPARE(storage.restore(QStringLiteral("/a"), 7), QVariant(2));
    // take hands back the value and drops the key; on an absent key it returns an invalid
    // QVariant.
    QCOMPARE(storage.take(QStringLiteral("/a")), QVariant(2));
    QVERIFY(!storage.contains(QStringLiteral("/a")));
    QCOMPARE(storage.take(QStringLiteral("/a")), QVariant());

    storage.store(QStringLiteral("/b"), QStringLiteral("x"));
    // Removing an absent key is a no-op and leaves other keys alone.
    storage.remove(QStringLiteral("/absent"));
    QVERIFY(storage.contains(QStringLiteral("/b")));
    storage.remove(QStringLiteral("/b"));
    QVERIFY(!storage.contains(QStringLiteral("/b")));

    storage.store(QStringLiteral("/c"), 3);
    storage.clear();
    QVERIFY(!storage.contains(QStringLiteral("/c")));

    // Reachable through the meta-object, as the simulator calls it.
    QVariant value;
    // invokeMethod by name succeeds only if store and restore are known to the meta-object with
    // these exact argument types.
    QVERIFY(QMetaObject::invokeMethod(&storage, "store", Q_ARG(QString, "/d"), Q_ARG(QVariant, 5)));
    QVERIFY(
        QMetaObject::invokeMethod(&storage, "restore", Q_RETURN_ARG(QVariant, value), Q_ARG(QString, "/d")));
    QCOMPARE(value, QVariant(5));
}

void TestUnifiedStorage::instanceIsTheStorageCreatedLast()
{
    UnifiedStorage first;
    // instance returns the storage constructed most recently.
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
    // Loading is synchronous: snapshotLoaded has fired exactly once, with the path, before
    // loadSnapshot returns.
    storage.loadSnapshot(path);
    QCOMPARE(loaded.size(), 1);
    QCOMPARE(loaded.at(0).at(0).toString(), path);

    QCOMPARE(storage.restore(QStringLiteral("/language")), QVariant(QStringLiteral("en_GB")));
    // JSON numbers come back as floating-point numbers.
    QCOMPARE(storage.restore(QStringLiteral("/count")), QVariant(7.0));
    QCOMPARE(storage.restore(QStringLiteral("/list")), QVariant(QVariantList{QStringLiteral("a"), 1.0}));
    // The mapped object with width 10 and height 20 is rebuilt as QSize(10, 20).
    QCOMPARE(storage.restore(QStringLiteral("/size")), QVariant(QSize(10, 20)));
    QCOMPARE(storage.restore(QStringLiteral("/point")), QVariant(QPoint(3, 4)));
}

void TestUnifiedStorage::skipsMalformedMembers_data()
{
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<QString>("name"); // as the warning quotes it
    // Each row is one bad member, placed first in the file before two good ones.
    QTest::newRow("unknown prefix") << QByteArray("\"plain:///x\": 1") << "plain:///x";
    QTest::newRow("mapped without type") << QByteArray("\"mapped:///x\": {\"width\": 1}") << "mapped:///x";
    QTest::newRow("mapped unknown type")
        << QByteArray("\"mapped:///x?NoSuchType\": {}") << "mapped:///x?NoSuchType";
    QTest::newRow("mapped without converters")
        << QByteArray("\"mapped:///x?QPoint\": {}") << "mapped:///x?QPoint";
    // A known prefix that does not lead the name is still malformed.
    QTest::newRow("prefix not at the start") << QByteArray("\"/native://x\": 1") << "/native://x";
}

void TestUnifiedStorage::skipsMalformedMembers()
{
    QFETCH(QByteArray, member);
    QFETCH(QString, name);
    UnifiedStorage storage;
    // The good members load after the bad one is skipped, so one malformed member does not abort
    // the whole load.
    const QString path = writeFile("{" + member + ", \"native:///keep\": true, \"native://native://y\": 2}");
    // Set before the load, this makes a missing warning, or a different one, fail the test.
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("Snapshot key \"%1\" is malformed.").arg(name)));
    storage.loadSnapshot(path);
    QCOMPARE(storage.restore(QStringLiteral("/keep")), QVariant(true));
    // Every occurrence of the prefix goes.
    QCOMPARE(storage.restore(QStringLiteral("y")), QVariant(2.0));
    // The malformed member leaves no entry behind.
    QCOMPARE(storage.restore(QStringLiteral("/x")), QVariant());
}

void TestUnifiedStorage::badFileChangesNothing_data()
{
    QTest::addColumn<QByteArray>("content"); // "-" for no file, "<folder>" for one that cannot be read
    QTest::addColumn<QString>("message");    // what is logged above debug level; empty for nothing
    // No snapshot yet is how every first start goes: nothing that looks like a failure.
    QTest::newRow("missing") << QByteArray("-") << QString();
    // A folder at the path exists but cannot be read as a file.
    QTest::newRow("unreadable") << QByteArray("<folder>") << "Failed reading bucket snapshot from";
    QTest::newRow("not json") << QByteArray("{\"native:///a\": ") << "Failed parsing bucket snapshot from";
    QTest::newRow("empty") << QByteArray("") << "Failed parsing bucket snapshot from";
    // A top-level array is valid JSON but not an object, so it fails in the same way as text that
    // does not parse.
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
    // The handler is installed only around the load and then put back, so Qt Test's own handling
    // resumes for the comparisons.
    const QtMessageHandler previous = qInstallMessageHandler(keepMessage);
    storage.loadSnapshot(path);
    qInstallMessageHandler(previous);
    QCOMPARE(messages.size(), message.isEmpty() ? 0 : 1);
    if (!message.isEmpty())
        QVERIFY2(messages.first().startsWith(message), qPrintable(messages.first()));
    // A failed load emits nothing and keeps the value stored before it.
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
    // Either way, snapshot values overwrite keys they share ("/language" becomes "en_GB"); only
    // with keepCurrent false are other entries like "/other" cleared first.
    storage.loadSnapshot(writeFile(snapshotFixture), keepCurrent);
    QCOMPARE(storage.restore(QStringLiteral("/language")), QVariant(QStringLiteral("en_GB")));
    QCOMPARE(storage.contains(QStringLiteral("/other")), keepCurrent);
}

void TestUnifiedStorage::removeByPattern_data()
{
    QTest::addColumn<QRegExp>("rx");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("removed");
    // A key is removed only when the pattern's first match lies after index 0. "language" matches
    // "/language" at 1, so it goes; "a" first matches at 2; "/" first matches "/a/b" at 0, so the
    // later matches don't count. An empty pattern removes nothing.
    QTest::newRow("match after the start") << QRegExp("language") << "/language" << true;
    QTest::newRow("anchored match at the start") << QRegExp("^/language") << "/language" << false;
    QTest::newRow("match at the start") << QRegExp("/lang") << "/language" << false;
    QTest::newRow("first match at the start, another later") << QRegExp("/") << "/a/b" << false;
    QTest::newRow("first of two matches later") << QRegExp("a") << "/language" << true;
    QTest::newRow("no match") << QRegExp("size") << "/language" << false;
    QTest::newRow("empty pattern") << QRegExp() << "/language" << false;
}

void TestUnifiedStorage::removeByPattern()
{
    QFETCH(QRegExp, rx);
    QFETCH(QString, key);
    QFETCH(bool, removed);
    UnifiedStorage storage;
    storage.store(key, 1);
    storage.store(QStringLiteral("other"), 2);
    // The QRegExp overload of remove, reached by name; "other" never matches any row's pattern, so
    // it must survive.
    QVERIFY(QMetaObject::invokeMethod(&storage, "remove", Q_ARG(QRegExp, rx)));
    QCOMPARE(storage.contains(key), !removed);
    QVERIFY(storage.contains(QStringLiteral("other")));
}

void TestUnifiedStorage::fixOldKeynames_data()
{
    QTest::addColumn<QVariantMap>("before");
    QTest::addColumn<QVariantMap>("after");
    // Each "quillon_mark/" in a key is dropped. If the stripped key already exists, its value wins
    // and the old key goes. The name without its slash is left as is.
    QTest::newRow("marker dropped") << QVariantMap{{"quillon_mark/language", "en_GB"}}
                                    << QVariantMap{{"language", "en_GB"}};
    QTest::newRow("every occurrence")
        << QVariantMap{{"/quillon_mark/a/quillon_mark/b", 1}} << QVariantMap{{"/a/b", 1}};
    QTest::newRow("other keys stay") << QVariantMap{{"/language", "de_DE"}, {"quillon_mark/x", 2}}
                                     << QVariantMap{{"/language", "de_DE"}, {"x", 2}};
    QTest::newRow("new key wins over the old one")
        << QVariantMap{{"quillon_mark/language", "old"}, {"language", "new"}}
        << QVariantMap{{"language", "new"}};
    QTest::newRow("marker without its slash")
        << QVariantMap{{"quillon_mark", 1}} << QVariantMap{{"quillon_mark", 1}};
}

void TestUnifiedStorage::fixOldKeynames()
{
    QFETCH(QVariantMap, before);
    QFETCH(QVariantMap, after);
    UnifiedStorage storage;
    for (auto it = before.constBegin(); it != before.constEnd(); ++it)
        storage.store(it.key(), it.value());
    QVERIFY(QMetaObject::invokeMethod(&storage, "fixOldKeynames"));
    // Keys from both maps are checked. A key only in before must now read invalid, because
    // after.value gives a default QVariant, e.g. "quillon_mark/language".
    for (const QString& key : before.keys() + after.keys())
        QCOMPARE(storage.restore(key), after.value(key));
}

void TestUnifiedStorage::savedSnapshotLoadsBackWhole()
{
    // key is stored, member is the JSON name the save must produce, and loaded is the value and
    // type expected back after a load.
    struct Entry
    {
        QString key;
        QVariant value;
        QString member;
        QVariant loaded; // JSON gives whole numbers back as 64-bit integers
    };
    const QDateTime time(QDate(2024, 2, 29), QTime(23, 59, 58, 7), Qt::UTC);
    // Covers the three encodings: JSON-native values, a value mapped by type name, and values
    // streamed as binary.
    const QList<Entry> entries = {
        {"/language", QStringLiteral("en_GB"), "native:///language", QStringLiteral("en_GB")},
        {"/bool", true, "native:///bool", true},
        {"/int", -7, "native:///int", qlonglong(-7)},
        {"/uint", 7u, "native:///uint", qlonglong(7)},
        {"/long", -(qlonglong(1) << 40), "native:///long", -(qlonglong(1) << 40)},
        {"/ulong", qulonglong(1) << 40, "native:///ulong", qlonglong(1) << 40},
        {"/double", 0.25, "native:///double", 0.25},
        {"/strings", QStringList{"a", "b"}, "native:///strings", QVariantList{"a", "b"}},
        {"/list", QVariantList{"a", 1}, "native:///list", QVariantList{"a", qlonglong(1)}},
        {"/map", QVariantMap{{"k", "v"}}, "native:///map", QVariantMap{{"k", "v"}}},
        {"/size", QSize(10, 20), "mapped:///size?QSize", QSize(10, 20)},
        {"/point", QPoint(3, 4), "binary:///point", QPoint(3, 4)},
        {"/bytes", QByteArray("\0\xff", 2), "binary:///bytes", QByteArray("\0\xff", 2)},
        {"/time", time, "binary:///time", time},
        {"/c", QColor(Qt::red), "binary:///c", QColor(Qt::red)},
    };
    UnifiedStorage storage;
    for (const Entry& entry : entries)
        storage.store(entry.key, entry.value);

    // An older, world-readable snapshot is replaced.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Orxmimic.json"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly) && old.write("{}") == 2);
    old.close();
    // Owner read/write plus other-read is 0604; the save must leave 0600.
    QVERIFY(old.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    QCOMPARE(saveAndWait(storage, path), QStringLiteral("snapshotSaved ") + path);
    QCOMPARE(modeOf(path), mode_t(0600));
    // No temporary file is left beside the snapshot.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("Orxmimic.json")});

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject written = QJsonDocument::fromJson(file.readAll()).object();
    QStringList members;
    for (const Entry& entry : entries)
        members << entry.member;
    members.sort();
    // QJsonObject::keys comes back sorted, hence the sort; this also proves one member per entry
    // and no extras.
    QCOMPARE(written.keys(), members);
    QCOMPARE(written.value("native:///language"), QJsonValue("en_GB"));
    QCOMPARE(written.value("mapped:///size?QSize"), QJsonValue(QJsonObject{{"height", 20}, {"width", 10}}));

    UnifiedStorage loaded;
    // Gone after the load, since loadSnapshot without keepCurrent replaces what was there.
    loaded.store(QStringLiteral("/stale"), 1);
    loaded.loadSnapshot(path);
    QVERIFY(!loaded.contains(QStringLiteral("/stale")));
    for (const Entry& entry : entries) {
        const QVariant value = loaded.restore(entry.key);
        // The type is compared too, because QVariant equality converts: qlonglong(7) would equal
        // int 7 and hide a wrong type.
        QVERIFY2(value == entry.loaded && value.userType() == entry.loaded.userType(), qPrintable(entry.key));
    }
}

void TestUnifiedStorage::lastSaveWinsAndIsWaitedFor()
{
    const QString path = m_dir.filePath(QStringLiteral("last.json"));
    {
        UnifiedStorage storage;
        storage.store(QStringLiteral("/language"), QStringLiteral("de_DE"));
        storage.saveSnapshot(path);
        storage.store(QStringLiteral("/language"), QStringLiteral("en_GB"));
        // Two saves in flight to one path; the file must end with the second, later value.
        storage.saveSnapshot(path);
        // Going away right after: both writers still finish.
    }
    // Loaded only after the saving storage is destroyed, so the file must already be complete.
    UnifiedStorage loaded;
    QSignalSpy done(&loaded, &UnifiedStorage::snapshotLoaded);
    loaded.loadSnapshot(path);
    QCOMPARE(done.size(), 1);
    QCOMPARE(loaded.restore(QStringLiteral("/language")), QVariant(QStringLiteral("en_GB")));
}

void TestUnifiedStorage::failedSaveKeepsOldSnapshot_data()
{
    // Three ways a save can fail: a write error, a folder at the target path, and a file where the
    // parent folder should be.
    QTest::addColumn<QString>("failure");
    QTest::newRow("write fails") << "write fails";
    QTest::newRow("target is a folder") << "target is a folder";
    QTest::newRow("folder is a file") << "folder is a file";
}

void TestUnifiedStorage::failedSaveKeepsOldSnapshot()
{
    QFETCH(QString, failure);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    UnifiedStorage storage;
    storage.store(QStringLiteral("/language"), QStringLiteral("de_DE"));
    QString path = dir.filePath(QStringLiteral("Orxmimic.json"));
    if (failure == "write fails") {
        // A first, successful save leaves an old snapshot that the failing save must not touch.
        QCOMPARE(saveAndWait(storage, path), QStringLiteral("snapshotSaved ") + path);
    } else if (failure == "target is a folder") {
        QVERIFY(QDir().mkpath(path));
    } else {
        QFile file(dir.filePath(QStringLiteral("folder")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("old") == 3);
        // The parent of the path is a regular file, so nothing can be created there.
        path = file.fileName() + QStringLiteral("/Orxmimic.json");
    }
    // Taken before the failing save and compared after it: nothing may be added, removed or
    // changed, temporary files included.
    const QMap<QString, QByteArray> before = treeOf(dir.path());

    // 65536 characters cannot fit under the 4096-byte cap, so the write is bound to fail.
    storage.store(QStringLiteral("/big"), QString(65536, QLatin1Char('x')));
    // The path is escaped because it holds regular-expression characters such as the dot in
    // ".json".
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression(QStringLiteral("^Failed creating bucket snapshot at \"%1\"")
                                                .arg(QRegularExpression::escape(path))));
    // Only the "write fails" row gets a cap, and it is lifted as soon as the answer arrives,
    // before any comparison can return early.
    std::optional<FileSizeLimit> limit;
    if (failure == "write fails")
        limit.emplace(4096);
    const QString answer = saveAndWait(storage, path);
    limit.reset();
    QCOMPARE(answer, QStringLiteral("snapshotWriteError ") + path);
    QCOMPARE(treeOf(dir.path()), before);
    // A failed save leaves the storage's contents as they were.
    QVERIFY(storage.contains(QStringLiteral("/big")));
}

QTEST_GUILESS_MAIN(TestUnifiedStorage)
#include "tst_unifiedstorage.moc"
