/*
 * Carries out statement maps on one SQLite connection owned by the store's thread. start() creates
 * the owner-only file and opens the connection; execute() routes create, insert and update, and
 * select() turns result rows into maps. Outcomes go to callbacks as codes: -1 for a malformed or
 * unknown statement, -2 for an update that changed rows, otherwise a QSqlError type.
 */
#include "storage/sqlstorageworker.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

#include "helpers/systemhelper.h"
#include "storage/storageprovider_p.h"
#include "storage/sqlstatement.h"
#include "storage/sqlstorageworker_p.h"

namespace {
void report(const StorageProvider::ResultCallback& callback, int code)
{
    if (callback)
        callback(code);
}

// Plain text runs as it is; bound values go through a prepared statement.
bool run(QSqlQuery& query, const SqlStatement& sql)
{
    if (sql.values.isEmpty())
        return query.exec(sql.text);
    if (!query.prepare(sql.text))
        return false;
    for (const QVariant& value : sql.values)
        query.addBindValue(value);
    return query.exec();
}

int errorType(const QSqlQuery& query)
{
    const int type = int(query.lastError().type());
    // A failure with no recorded error still reports UnknownError, never 0.
    return type == int(QSqlError::NoError) ? int(QSqlError::UnknownError) : type;
}
} // namespace

SqlStorageWorkerPrivate::SqlStorageWorkerPrivate(const QString& name)
    : name(name)
    , path(QDir(SystemHelper::configurationPath()).absoluteFilePath(QStringLiteral("%1.db").arg(name)))
    , connectionName(QStringLiteral("%1-%2").arg(name, QUuid::createUuid().toString()))
{}

SqlStorageWorker::SqlStorageWorker(const QString& name, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<SqlStorageWorkerPrivate>(name))
{}

SqlStorageWorker::~SqlStorageWorker()
{
    // A worker that was never started registered no connection.
    if (!d->database.isValid())
        return;
    d->database.close();
    // The member handle is dropped first, so removeDatabase sees no copy still in use.
    d->database = QSqlDatabase();
    QSqlDatabase::removeDatabase(d->connectionName);
}

QString SqlStorageWorker::name() const
{
    return d->name;
}

QString SqlStorageWorker::path() const
{
    return d->path;
}

void SqlStorageWorker::start()
{
    if (!d->database.isValid()) {
        // The file is made owner-only before SQLite writes anything into it.
        QFile file(d->path);
        // Opening ReadWrite creates the file if it is missing.
        if (file.open(QIODevice::ReadWrite)) {
            file.close();
            SystemHelper::restrictToOwner(d->path);
        }
        d->database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), d->connectionName);
        d->database.setDatabaseName(d->path);
        if (!d->database.open())
            qCWarning(lcStorage) << "Storage" << d->name << "cannot open" << d->path << ":"
                                 << d->database.lastError().text();
    }
    // Emitted also when opening failed, after the warning; a second start() only emits again.
    emit initialized();
}

void SqlStorageWorker::execute(const QVariant& statement, const StorageProvider::ResultCallback& onResult)
{
    // A non-map, or a map without a text statement kind, is dropped with no callback.
    if (!statement.canConvert<QVariantMap>())
        return;
    const QVariantMap map = statement.toMap();
    const QVariant kind = map.value(QStringLiteral("statement"));
    if (!map.contains(QStringLiteral("statement")) || !kind.canConvert<QString>())
        return;
    const QString text = kind.toString();
    if (text == QLatin1String("insert"))
        insert(map, onResult);
    else if (text == QLatin1String("create"))
        create(map, onResult);
    else if (text == QLatin1String("update"))
        update(statement, onResult);
    else
        report(onResult, -1);
}

void SqlStorageWorker::create(const QVariantMap& statement, const StorageProvider::ResultCallback& onResult)
{
    const SqlStatement sql = SqlStatement::create(statement);
    // On success create and insert call no callback; only failures are reported.
    if (sql.isEmpty())
        return report(onResult, -1);
    QSqlQuery query(d->database);
    if (!run(query, sql))
        report(onResult, errorType(query));
}

void SqlStorageWorker::insert(const QVariantMap& statement, const StorageProvider::ResultCallback& onResult)
{
    const QString table = SqlStatement::table(statement);
    const QVariant row = statement.value(table);
    if (table.isEmpty() || !row.canConvert<QVariantMap>())
        return report(onResult, -1);
    const QVariantMap values = row.toMap();

    QSqlRecord record;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        record.append(QSqlField(it.key()));
    QSqlQuery query(d->database);
    const QString text =
        d->database.isValid() && d->database.driver()
            ? d->database.driver()->sqlStatement(QSqlDriver::InsertStatement, table, record, true)
            : QString();
    // Without a valid database the text is empty, and the query that never ran reports
    // UnknownError.
    bool ok = !text.isEmpty() && query.prepare(text);
    if (ok) {
        for (const QVariant& value : values)
            query.addBindValue(value);
        ok = query.exec();
    }
    if (!ok)
        report(onResult, errorType(query));
}

void SqlStorageWorker::update(const QVariant& statement, const StorageProvider::ResultCallback& onResult)
{
    const SqlStatement sql = SqlStatement::update(statement.toMap());
    if (sql.isEmpty())
        return report(onResult, -1);
    QSqlQuery query(d->database);
    const bool ok = run(query, sql);
    // Reported whatever the outcome: -2 when at least one row changed, -1 when the statement
    // failed or matched nothing.
    report(onResult, ok && query.numRowsAffected() > 0 ? -2 : -1);
}

void SqlStorageWorker::select(const QVariant& statement, const StorageProvider::ValueCallback& onValue,
                              const StorageProvider::ResultCallback& onError)
{
    const QVariantMap map = statement.toMap();
    const SqlStatement sql = SqlStatement::select(map);
    if (sql.isEmpty())
        return report(onError, -1);
    const QString rowKey = SqlStatement::rowKey(map);

    QVariantList rows;
    QSqlQuery query(d->database);
    // Rows are read once in order, so a forward-only query suffices.
    query.setForwardOnly(true);
    // A failed query is logged and still answered through onValue with an empty list.
    if (!run(query, sql)) {
        qCWarning(lcStorage) << "Storage" << d->name << "select failed:" << query.lastError().text();
    } else {
        while (query.next()) {
            const QSqlRecord record = query.record();
            QVariantMap row;
            for (int i = 0; i < record.count(); ++i)
                row.insert(record.fieldName(i), record.value(i));
            // Example: object user and a row with id 1 give {user: {id: 1}}.
            rows.append(QVariantMap{{rowKey, row}});
        }
    }
    if (onValue)
        onValue(rows);
}
