/*
 * Drives SqlStorage, which keeps a SQLite file under the configuration path and takes statements
 * described as maps. It covers the SQL text and bound values SqlStatement builds from those maps,
 * the result codes writes answer with, the rows reads return, values full of quotes and SQL
 * keywords, the file's permissions, and rows that survive a killed writer. Writes answer
 * asynchronously through a context object, and a blocking read after each write serves as a
 * barrier, since the tests rely on it returning only after the write was handled. The durability
 * check runs this executable again as a child in the writer scenario, which inserts rows and
 * prints an ack for each one it can read back.
 */
#include <cstdio>
#include <memory>

#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include "childprocess.h"
#include "eventwait.h"
#include "helpers/systemhelper.h"
#include "storage/sqlstatement.h"
#include "storage/sqlstorage.h"
#include "storagetestutil.h"

namespace {

std::unique_ptr<SqlStorage> openStore(const QString& name)
{
    // The spy exists before start, so the initialized signal cannot be missed. Returns null if the
    // store does not signal within 10 seconds. The name picks the file:
    // configurationPath()/name.db, as fileIsOwnerOnly and the durability check show.
    auto store = std::make_unique<SqlStorage>(name);
    QSignalSpy ready(store.get(), &StorageProvider::initialized);
    store->start();
    if (!ready.wait(10000))
        return nullptr;
    return store;
}

// A select on SQLite's own catalogue, which every database has, used only as the barrier after a
// write.
const QVariantMap flushSelect{{"statement", "select"}, {"table", "sqlite_master"}};

// The code a write answers with; 0 when it answered nothing.
int writeResult(SqlStorage* store, const QVariantMap& statement)
{
    QObject context;
    int code = 0;
    store->write(QString(), statement, &context, [&code](const int& result) { code = result; });
    // The blocking read comes back after the write has run. processEvents then delivers the
    // write's queued answer to context before code is read.
    store->readBlocking(QString(), {}, flushSelect);
    QCoreApplication::processEvents();
    return code;
}

QVariantList select(SqlStorage* store, const QVariantMap& statement)
{
    return store->readBlocking(QString(), {}, statement).toList();
}

QVariantMap boundEquals(const QVariant& value)
{
    // A bound condition: the value goes into the values list instead of the SQL text, and the
    // column is compared with =.
    return QVariantMap{{"operator", "="}, {"value", value}, {"bind", true}};
}
} // namespace

class tst_SqlStorage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void statementText_data();
    void statementText();
    void createAndInsert();
    void updateCounts();
    void unreadableWrites();
    void selectRows();
    void failedSelectAnswersEmptyList();
    void hostileValues_data();
    void hostileValues();
    void fileIsOwnerOnly();
    void acknowledgedRowsSurviveSigkill();
};

void tst_SqlStorage::initTestCase()
{
    SystemHelper::initConfigurationPath();
}

void tst_SqlStorage::statementText_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QVariantMap>("statement");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariantList>("values");

    // Column maps are QVariantMaps, so columns come out sorted by name. A column with an empty map
    // or a non-map value (c: 5) becomes TEXT, and key with autoincrement adds PRIMARY KEY
    // AUTOINCREMENT after the given type.
    QTest::newRow("create with key and autoincrement")
        << "create"
        << QVariantMap{{"table", "t"},
                       {"t",
                        QVariantMap{
                            {"a", QVariantMap{}},
                            {"b", QVariantMap{{"type", "INTEGER"}, {"key", true}, {"autoincrement", true}}},
                            {"c", 5}}}}
        << "CREATE TABLE t(a TEXT, b INTEGER PRIMARY KEY AUTOINCREMENT, c TEXT);" << QVariantList{};
    // With no columns the text is empty, so there is nothing to run.
    QTest::newRow("create without columns")
        << "create" << QVariantMap{{"table", "t"}, {"t", QVariantMap{}}} << QString() << QVariantList{};
    // Conditions are joined by the connect word of the earlier condition, OR by default. a has
    // none, so OR joins a and b, and b's AND, being last, goes unused.
    QTest::newRow("where: connecting word from the earlier condition")
        << "update"
        << QVariantMap{{"table", "t"},
                       {"set", "x = 1"},
                       {"where",
                        QVariantMap{
                            {"a", QVariantMap{{"operator", "="}, {"value", "5"}}},
                            {"b", QVariantMap{{"operator", ">"}, {"value", "0"}, {"connect", "AND"}}}}}}
        << "UPDATE t SET x = 1 WHERE a = 5 OR b > 0" << QVariantList{};
    // Entries that are not maps, or that lack a value, are left out, and a's AND is dropped
    // because nothing follows it.
    QTest::newRow("where: no dangling word when the last condition is left out")
        << "update"
        << QVariantMap{{"table", "t"},
                       {"set", "x = 1"},
                       {"where",
                        QVariantMap{{"a", QVariantMap{{"operator", "="}, {"value", "5"}, {"connect", "AND"}}},
                                    {"b", "not a condition"},
                                    {"c", QVariantMap{{"operator", ">"}}}}}}
        << "UPDATE t SET x = 1 WHERE a = 5" << QVariantList{};
    // Numbers are written without quotes. A select keeps the separating spaces of its empty parts,
    // as the exact strings here and below show.
    QTest::newRow("where: numbers as values")
        << "select"
        << QVariantMap{{"table", "t"},
                       {"where",
                        QVariantMap{{"a", QVariantMap{{"operator", ">="}, {"value", qint64(1700000000000)}}},
                                    {"b", QVariantMap{{"operator", "<"}, {"value", 1.5}}}}}}
        << "SELECT * from t WHERE a >= 1700000000000 OR b < 1.5 " << QVariantList{};
    QTest::newRow("where: IS NULL stays verbatim")
        << "update"
        << QVariantMap{{"table", "t"},
                       {"set", "tRem = 5"},
                       {"where", QVariantMap{{"tRem", QVariantMap{{"operator", "IS"}, {"value", "NULL"}}}}}}
        << "UPDATE t SET tRem = 5 WHERE tRem IS NULL" << QVariantList{};
    // A set map double-quotes each column name and binds its value. The values follow the text's
    // order, set columns sorted by name and then the where value: 7, 1'2, then the id. Quotes and
    // -- inside the values never reach the text.
    QTest::newRow("bound set and where")
        << "update"
        << QVariantMap{{"table", "t"},
                       {"set", QVariantMap{{"tConf", "1'2"}, {"modifierTimestamp", 7}}},
                       {"where", QVariantMap{{"id", boundEquals("x\"; --")}}}}
        << "UPDATE t SET \"modifierTimestamp\" = ?, \"tConf\" = ? WHERE id = ?"
        << QVariantList{7, "1'2", "x\"; --"};
    QTest::newRow("update without table")
        << "update" << QVariantMap{{"set", "x = 1"}} << QString() << QVariantList{};
    QTest::newRow("select everything")
        << "select" << QVariantMap{{"table", "t"}} << "SELECT * from t  " << QVariantList{};
    // A column list is joined with " , " in its own order. Order entries whose direction is not a
    // string (c: 1) are skipped.
    QTest::newRow("select columns in order")
        << "select"
        << QVariantMap{{"table", "t"},
                       {"t", QVariantList{"a", "b"}},
                       {"order", QVariantMap{{"a", "DESC"}, {"b", "ASC"}, {"c", 1}}}}
        << "SELECT a , b from t  ORDER BY a DESC , b ASC" << QVariantList{};
}

void tst_SqlStorage::statementText()
{
    QFETCH(QString, kind);
    QFETCH(QVariantMap, statement);
    QFETCH(QString, text);
    QFETCH(QVariantList, values);
    // Any kind other than create or update goes to select.
    const SqlStatement sql = kind == "create"   ? SqlStatement::create(statement)
                             : kind == "update" ? SqlStatement::update(statement)
                                                : SqlStatement::select(statement);
    QCOMPARE(sql.text, text);
    QCOMPARE(sql.values, values);
}

void tst_SqlStorage::createAndInsert()
{
    auto store = openStore(QStringLiteral("create"));
    QVERIFY(store);
    const QVariantMap create{
        {"statement", "create"},
        {"table", "t"},
        {"t", QVariantMap{{"a", QVariantMap{}},
                          {"b", QVariantMap{{"type", "INTEGER"}, {"key", true}, {"autoincrement", true}}}}}};
    // Result codes in this slot: 0 for success, 2 for a table that already exists or a column that
    // does not, and -1 for a map missing its table name or its data.
    QCOMPARE(writeResult(store.get(), create), 0);
    QCOMPARE(writeResult(store.get(), create), 2); // the table exists
    QCOMPARE(writeResult(store.get(), {{"statement", "create"}, {"t", QVariantMap{{"a", QVariantMap{}}}}}),
             -1);

    QCOMPARE(writeResult(store.get(),
                         {{"statement", "insert"}, {"table", "t"}, {"t", QVariantMap{{"a", "text"}}}}),
             0);
    QCOMPARE(writeResult(store.get(), {{"statement", "insert"}, {"table", "t"}}), -1);
    QCOMPARE(
        writeResult(store.get(), {{"statement", "insert"}, {"table", "t"}, {"t", QVariantMap{{"nope", 1}}}}),
        2);
    const QVariantList rows = select(store.get(), {{"statement", "select"}, {"table", "t"}});
    QCOMPARE(rows.size(), 1);
    // Each row comes back as a map keyed by the table name; the autoincrement key of the only row
    // is 1.
    QCOMPARE(rows.at(0).toMap(), (QVariantMap{{"t", QVariantMap{{"a", "text"}, {"b", 1}}}}));
}

void tst_SqlStorage::updateCounts()
{
    auto store = openStore(QStringLiteral("update"));
    QVERIFY(store);
    writeResult(store.get(),
                {{"statement", "create"}, {"table", "u"}, {"u", QVariantMap{{"n", QVariantMap{}}}}});
    for (const char* n : {"1", "2", "2"})
        writeResult(store.get(), {{"statement", "insert"}, {"table", "u"}, {"u", QVariantMap{{"n", n}}}});
    const auto update = [](const QVariant& n) {
        return QVariantMap{{"statement", "update"},
                           {"table", "u"},
                           {"set", QVariantMap{{"n", "3"}}},
                           {"where", QVariantMap{{"n", boundEquals(n)}}}};
    };
    // An update answers -1 when no row matched, as with 9, and -2 when rows changed, as with the
    // two 2s. A missing table or bad SQL also gives -1.
    QCOMPARE(writeResult(store.get(), update("9")), -1);
    QCOMPARE(writeResult(store.get(), update("2")), -2);
    QCOMPARE(writeResult(store.get(), {{"statement", "update"}, {"set", "n = 1"}}), -1); // no table
    QCOMPARE(writeResult(store.get(), {{"statement", "update"}, {"table", "u"}, {"set", "x"}}),
             -1); // bad SQL
}

void tst_SqlStorage::unreadableWrites()
{
    auto store = openStore(QStringLiteral("unreadable"));
    QVERIFY(store);
    // write answers -1 for statement kinds it does not run, such as delete or select.
    QCOMPARE(writeResult(store.get(), {{"statement", "delete"}, {"table", "t"}}), -1);
    QCOMPARE(writeResult(store.get(), {{"statement", "select"}, {"table", "t"}}), -1);
    // Not a statement map at all: no answer.
    QObject context;
    bool called = false;
    // A plain string, and a map with no statement kind, get no answer at all, not even an error
    // code.
    store->write(QString(), QStringLiteral("DROP TABLE t"), &context,
                 [&called](const int&) { called = true; });
    store->write(QString(), QVariantMap{{"table", "t"}}, &context, [&called](const int&) { called = true; });
    store->readBlocking(QString(), {}, flushSelect); // both have run
    // Any answer would have been queued for context; its events are handled before called is
    // checked.
    QVERIFY(queuedEventsHandled(&context, eventTimeoutMs));
    QVERIFY(!called);
}

void tst_SqlStorage::selectRows()
{
    auto store = openStore(QStringLiteral("select"));
    QVERIFY(store);
    writeResult(store.get(),
                {{"statement", "create"}, {"table", "m"}, {"m", QVariantMap{{"a", QVariantMap{}}}}});
    for (const char* a : {"x", "y"})
        writeResult(store.get(), {{"statement", "insert"}, {"table", "m"}, {"m", QVariantMap{{"a", a}}}});

    // Asynchronous, under "object", newest first.
    QObject context; // an answer after a failed wait goes with it
    QVariant value;
    store->read(
        QString(), &context, [&value](const QVariant& v) { value = v; }, {},
        QVariantMap{{"statement", "select"},
                    {"table", "m"},
                    {"object", "message"},
                    {"order", QVariantMap{{"a", "DESC"}}}});
    QTRY_VERIFY_WITH_TIMEOUT(value.isValid(), eventTimeoutMs);
    // object renames each row's key from the table name to message, and DESC puts y before x.
    QCOMPARE(value.toList(), (QVariantList{QVariantMap{{"message", QVariantMap{{"a", "y"}}}},
                                           QVariantMap{{"message", QVariantMap{{"a", "x"}}}}}));

    int code = 0;
    // A select with no table gives an invalid QVariant and reports -1 through the error function,
    // the second argument.
    QVERIFY(!store
                 ->readBlocking(
                     QString(), [&code](const int& e) { code = e; }, QVariantMap{{"statement", "select"}})
                 .isValid());
    QCOMPARE(code, -1);
}

void tst_SqlStorage::failedSelectAnswersEmptyList()
{
    auto store = openStore(QStringLiteral("failedselect"));
    QVERIFY(store);
    // ignoreMessage also fails the test if this warning is never logged.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("select failed:.*no such table")));
    QObject context; // an answer after a failed wait goes with it
    bool errorCalled = false;
    QVariant value;
    // A failed asynchronous select still answers the success function, with an empty list, and
    // never calls the error function.
    store->read(
        QString(), &context, [&value](const QVariant& v) { value = v; },
        [&errorCalled](const int&) { errorCalled = true; },
        QVariantMap{{"statement", "select"}, {"table", "missing"}});
    QTRY_VERIFY_WITH_TIMEOUT(value.isValid(), eventTimeoutMs);
    QCOMPARE(value.toList(), QVariantList{});
    QVERIFY(!errorCalled);
}

void tst_SqlStorage::hostileValues_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("single quote") << "O'Brien";
    QTest::newRow("double quotes") << "\"id\"";
    QTest::newRow("statement after semicolon") << "x'); DROP TABLE msg; --";
    QTest::newRow("always true") << "' OR '1'='1";
    QTest::newRow("keywords") << "SELECT * FROM msg WHERE 1=1";
    QTest::newRow("NULL as text") << "NULL";
    QTest::newRow("placeholders") << "? :name @p $1";
    QTest::newRow("unicode and newline") << QStringLiteral("é\n測");
}

// Values from outside are stored and matched verbatim and change nothing else.
void tst_SqlStorage::hostileValues()
{
    QFETCH(QString, value);
    auto store = openStore(QStringLiteral("hostile"));
    QVERIFY(store);
    // Every row reuses the same store file, so a static counter gives each row its own table:
    // msg1, msg2 and so on.
    static int tables = 0;
    const QString table = QStringLiteral("msg%1").arg(++tables);
    writeResult(store.get(), {{"statement", "create"},
                              {"table", table},
                              {table, QVariantMap{{"id", QVariantMap{}}, {"tConf", QVariantMap{}}}}});
    // The hostile value sits between two plain rows, so a statement that matched or changed more
    // than one row would show on its neighbours.
    for (const QString& id : {QStringLiteral("first"), value, QStringLiteral("last")})
        QCOMPARE(writeResult(store.get(),
                             {{"statement", "insert"}, {"table", table}, {table, QVariantMap{{"id", id}}}}),
                 0);

    const QVariantMap byId{{"statement", "select"},
                           {"table", table},
                           {"object", "message"},
                           {"where", QVariantMap{{"id", boundEquals(value)}}}};
    QVariantList rows = select(store.get(), byId);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.at(0).toMap().value("message").toMap().value("id").toString(), value);

    // The confirmation of a message in the bound form.
    const QVariantMap confirm{{"statement", "update"},
                              {"table", table},
                              {"set", QVariantMap{{"tConf", value}}},
                              {"where", QVariantMap{{"id", boundEquals(value)}}}};
    // -2: the bound update changed a row.
    QCOMPARE(writeResult(store.get(), confirm), -2);

    // Ordered by rowid, the rows come back in insertion order: first, the value, last.
    rows = select(store.get(),
                  {{"statement", "select"}, {"table", table}, {"order", QVariantMap{{"rowid", "ASC"}}}});
    QCOMPARE(rows.size(), 3);
    // Each row map has a single key, the table name, whose value holds the columns.
    const auto row = [&rows](int i) {
        return rows.at(i).toMap().value(rows.at(i).toMap().firstKey()).toMap();
    };
    QCOMPARE(row(0).value("id").toString(), QStringLiteral("first"));
    QVERIFY(row(0).value("tConf").isNull());
    QCOMPARE(row(1).value("id").toString(), value);
    QCOMPARE(row(1).value("tConf").toString(), value);
    QCOMPARE(row(2).value("id").toString(), QStringLiteral("last"));
    QVERIFY(row(2).value("tConf").isNull());
}

void tst_SqlStorage::fileIsOwnerOnly()
{
    auto store = openStore(QStringLiteral("cache-private"));
    QVERIFY(store);
    writeResult(store.get(),
                {{"statement", "create"}, {"table", "t"}, {"t", QVariantMap{{"a", QVariantMap{}}}}});
    const QString path = SystemHelper::configurationPath() + QStringLiteral("/cache-private.db");
    QVERIFY(QFileInfo::exists(path));
    // ReadUser and WriteUser are masked out because Qt reports them for the current user, here the
    // owner. What is left must be exactly read and write for the owner: no group, other or execute
    // bits.
    QCOMPARE(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser),
             QFile::ReadOwner | QFile::WriteOwner);
}

// As for the key-value store: a select answered after an insert acknowledges it.
void tst_SqlStorage::acknowledgedRowsSurviveSigkill()
{
    ChildResult writer;
    // The child runs the writer scenario on the store named durable and is killed once it has
    // acknowledged enough rows. The child's stderr is shown if fewer than 60 were reached.
    const int acknowledged = ChildProcess::killAfterAcknowledged(QStringLiteral("writer"),
                                                                 {QStringLiteral("durable")}, 60, writer);
    QVERIFY2(acknowledged >= 60, writer.err.constData());

    {
        // A separate connection runs SQLite's integrity_check before SqlStorage opens the file
        // again. Both the connection and the query end with the block, so removeDatabase finds
        // neither still alive.
        QSqlDatabase check =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("integrity"));
        check.setDatabaseName(SystemHelper::configurationPath() + QStringLiteral("/durable.db"));
        QVERIFY(check.open());
        QSqlQuery query(check);
        QVERIFY(query.exec(QStringLiteral("PRAGMA integrity_check")) && query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("ok"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("integrity"));

    auto store = openStore(QStringLiteral("durable"));
    QVERIFY(store);
    const QVariantList rows = select(store.get(), {{"statement", "select"}, {"table", "rows"}});
    QHash<int, QByteArray> stored;
    for (const QVariant& row : rows) {
        const QVariantMap columns = row.toMap().value("rows").toMap();
        stored.insert(columns.value("n").toInt(), columns.value("payload").toByteArray());
    }
    // Every row from 0 up to and including acknowledged must be present, with exactly the payload
    // durabilityValue gives for its n. Rows written after the last ack may or may not exist.
    for (int i = 0; i <= acknowledged; ++i) {
        QVERIFY2(stored.contains(i), qPrintable(QString::number(i)));
        QCOMPARE(durabilityIndex(stored.value(i)), i);
    }
}

static int childMain(int argc, char** argv, const QString& scenario)
{
    QCoreApplication app(argc, argv);
    // Only the writer scenario is known, and it needs the store name in argv[3]; anything else
    // exits with 2.
    if (scenario != QLatin1String("writer") || argc < 4)
        return 2;
    SystemHelper::initConfigurationPath();
    SqlStorage store(QString::fromLocal8Bit(argv[3]));
    QObject context;
    // The create is issued before start. The pump's first timeout fires only once app.exec runs
    // the event loop.
    store.write(QString(),
                QVariantMap{{"statement", "create"},
                            {"table", "rows"},
                            {"rows", QVariantMap{{"n", QVariantMap{{"type", "INTEGER"}, {"key", true}}},
                                                 {"payload", QVariantMap{{"type", "BLOB"}}}}}});
    int issued = 0;
    QTimer pump;
    // Every millisecond the pump inserts row i and then reads it back by its bound n. The ack line
    // is printed only when that select finds exactly one row, and it is flushed at once so the
    // parent sees it before any kill.
    QObject::connect(&pump, &QTimer::timeout, &context, [&]() {
        const int i = issued++;
        store.write(QString(), QVariantMap{{"statement", "insert"},
                                           {"table", "rows"},
                                           {"rows", QVariantMap{{"n", i}, {"payload", durabilityValue(i)}}}});
        store.read(
            QString(), &context,
            [i](const QVariant& rows) {
                if (rows.toList().size() == 1) {
                    std::printf("ack %d\n", i);
                    std::fflush(stdout);
                }
            },
            {},
            QVariantMap{{"statement", "select"},
                        {"table", "rows"},
                        {"rows", QVariantList{"n"}},
                        {"where", QVariantMap{{"n", boundEquals(i)}}}});
    });
    pump.start(1);
    store.start();
    return app.exec();
}

ORX_TEST_MAIN_WITH_CHILD(tst_SqlStorage, childMain)
#include "tst_sqlstorage.moc"
