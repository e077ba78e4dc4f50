/*
 * Does the LMDB work of one store: open() attaches to an environment for the store's file, and
 * fetch() and store() each run one transaction of their own on it. Environments live in a
 * process-wide table keyed by file path and guarded by one mutex. They are counted by users and
 * closed by the last worker to let go. LMDB results become the UnqliteStorage codes, which reach
 * the caller only through the error or result callback.
 */
#include "storage/unqlitestorageworker.h"

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>

#include "helpers/systemhelper.h"
#include "storage/storageprovider_p.h"
#include "storage/unqlitestorage.h"
#include "storage/unqlitestorageworker_p.h"

namespace {
// LMDB allows one environment per file and process: stores that open the same file share it.
struct SharedEnvironment
{
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    // Workers that have this file open; the environment closes when this drops to zero.
    int users = 0;
};

// Never freed, so stores destroyed late in the process still find them.
QMutex& environmentsLock()
{
    static QMutex* lock = new QMutex;
    return *lock;
}

QHash<QString, SharedEnvironment>& environments()
{
    static auto* open = new QHash<QString, SharedEnvironment>;
    return *open;
}

// For example, MDB_MAP_FULL gives Full (-73), and any code not listed gives IoError (-2).
int resultCode(int rc)
{
    switch (rc) {
    case MDB_SUCCESS:
        return 0;
    case MDB_NOTFOUND:
        return UnqliteStorage::NotFound;
    case MDB_MAP_FULL:
    case MDB_TXN_FULL:
    case ENOSPC:
        return UnqliteStorage::Full;
    case MDB_BAD_VALSIZE:
        return UnqliteStorage::KeyTooLong;
    default:
        return UnqliteStorage::IoError;
    }
}

int openEnvironment(const QString& path, qint64 mapSize, MDB_env** env, MDB_dbi* dbi)
{
    // Held through the whole open, so two workers opening the same file at once cannot create two
    // environments.
    QMutexLocker locker(&environmentsLock());
    auto it = environments().find(path);
    if (it != environments().end()) {
        // A later opener shares the environment as it is: its own map size is not applied.
        ++it->users;
        *env = it->env;
        *dbi = it->dbi;
        return MDB_SUCCESS;
    }

    MDB_env* created = nullptr;
    int rc = mdb_env_create(&created);
    if (rc != MDB_SUCCESS)
        return rc;
    rc = mdb_env_set_mapsize(created, size_t(mapSize));
    if (rc == MDB_SUCCESS)
        rc = mdb_env_open(created, QFile::encodeName(path).constData(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
    MDB_txn* txn = nullptr;
    if (rc == MDB_SUCCESS)
        rc = mdb_txn_begin(created, nullptr, 0, &txn);
    if (rc == MDB_SUCCESS) {
        // The unnamed main database; its handle stays usable for the environment's lifetime once
        // the transaction commits.
        rc = mdb_dbi_open(txn, nullptr, 0, dbi);
        if (rc == MDB_SUCCESS)
            rc = mdb_txn_commit(txn);
        else
            mdb_txn_abort(txn);
    }
    // A failure leaves nothing in the table, so the next open() tries again from scratch.
    if (rc != MDB_SUCCESS) {
        mdb_env_close(created);
        return rc;
    }
    // Reader slots left by a killed process would keep old pages from being reused.
    int stale = 0;
    mdb_reader_check(created, &stale);
    environments().insert(path, SharedEnvironment{created, *dbi, 1});
    *env = created;
    return MDB_SUCCESS;
}

void closeEnvironment(const QString& path)
{
    QMutexLocker locker(&environmentsLock());
    auto it = environments().find(path);
    // Each close takes one user away; only the last one closes the environment.
    if (it == environments().end() || --it->users > 0)
        return;
    mdb_env_close(it->env);
    environments().erase(it);
}
} // namespace

UnqliteStorageWorkerPrivate::UnqliteStorageWorkerPrivate(const QString& name)
    : name(name)
    , path(QDir(SystemHelper::configurationPath()).absoluteFilePath(QStringLiteral("%1.db").arg(name)))
{}

int UnqliteStorageWorkerPrivate::checkKey(const QByteArray& key) const
{
    if (key.isEmpty())
        return UnqliteStorage::EmptyKey;
    // The limit comes from the opened environment, so checkKey() needs an open store, as fetch()
    // and store() ensure.
    if (key.size() > mdb_env_get_maxkeysize(env)) {
        qCWarning(lcStorage) << "Storage" << name << "refuses a key of" << key.size() << "bytes, the limit is"
                             << mdb_env_get_maxkeysize(env);
        return UnqliteStorage::KeyTooLong;
    }
    return 0;
}

UnqliteStorageWorker::UnqliteStorageWorker(const QString& name, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<UnqliteStorageWorkerPrivate>(name))
{}

UnqliteStorageWorker::~UnqliteStorageWorker()
{
    if (d->open)
        closeEnvironment(d->path);
}

QString UnqliteStorageWorker::name() const
{
    return d->name;
}

QString UnqliteStorageWorker::path() const
{
    return d->path;
}

bool UnqliteStorageWorker::isOpen() const
{
    return d->open;
}

void UnqliteStorageWorker::setMapSize(qint64 bytes)
{
    if (bytes > 0)
        d->mapSize = bytes;
}

// initialized() follows even when open() failed; every later operation then reports NotOpen.
void UnqliteStorageWorker::start()
{
    open();
    emit initialized();
}

bool UnqliteStorageWorker::open()
{
    if (d->open)
        return true;
    const int rc = openEnvironment(d->path, d->mapSize, &d->env, &d->dbi);
    if (rc != MDB_SUCCESS) {
        qCWarning(lcStorage) << "Storage" << d->name << "cannot open" << d->path << ":" << mdb_strerror(rc);
        d->env = nullptr;
        return false;
    }
    SystemHelper::restrictToOwner(d->path);
    SystemHelper::restrictToOwner(d->path + QStringLiteral("-lock"));
    d->open = true;
    return true;
}

void UnqliteStorageWorker::fetch(const QString& key, const StorageProvider::ValueCallback& onValue,
                                 const StorageProvider::ResultCallback& onError)
{
    const auto fail = [&onError](int code) {
        if (onError)
            onError(code);
    };
    if (!d->open)
        return fail(UnqliteStorage::NotOpen);
    const QByteArray keyBytes = key.toUtf8();
    if (const int refused = d->checkKey(keyBytes))
        return fail(refused);

    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(d->env, nullptr, MDB_RDONLY, &txn);
    if (rc != MDB_SUCCESS) {
        qCWarning(lcStorage) << "Storage" << d->name << "cannot read:" << mdb_strerror(rc);
        return fail(resultCode(rc));
    }
    MDB_val k{size_t(keyBytes.size()), const_cast<char*>(keyBytes.constData())};
    MDB_val data{0, nullptr};
    rc = mdb_get(txn, d->dbi, &k, &data);
    QByteArray value;
    if (rc == MDB_SUCCESS)
        value = QByteArray(static_cast<const char*>(data.mv_data), int(data.mv_size));
    // A read-only transaction has nothing to commit, so it is aborted on both paths.
    mdb_txn_abort(txn);
    if (rc != MDB_SUCCESS)
        return fail(resultCode(rc));
    if (onValue)
        onValue(QVariant(value));
}

void UnqliteStorageWorker::store(const QString& key, const QVariant& value,
                                 const StorageProvider::ResultCallback& onResult)
{
    const auto fail = [&onResult](int code) {
        if (onResult)
            onResult(code);
    };
    if (!d->open)
        return fail(UnqliteStorage::NotOpen);
    const QByteArray keyBytes = key.toUtf8();
    if (const int refused = d->checkKey(keyBytes))
        return fail(refused);
    // A value that QVariant::toByteArray cannot convert is stored as an empty array.
    const QByteArray bytes = value.toByteArray();

    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(d->env, nullptr, 0, &txn);
    if (rc == MDB_SUCCESS) {
        MDB_val k{size_t(keyBytes.size()), const_cast<char*>(keyBytes.constData())};
        MDB_val data{size_t(bytes.size()), const_cast<char*>(bytes.constData())};
        // Flags 0: an existing key is overwritten.
        rc = mdb_put(txn, d->dbi, &k, &data, 0);
        // A failed commit frees the transaction itself; anything else is aborted here.
        if (rc == MDB_SUCCESS)
            rc = mdb_txn_commit(txn);
        else
            mdb_txn_abort(txn);
    }
    // Success calls no callback: onResult hears only failures.
    if (rc == MDB_SUCCESS)
        return;
    // MDB_TXN_FULL also maps to Full but gets the general message.
    if (rc == MDB_MAP_FULL || rc == ENOSPC)
        qCWarning(lcStorage) << "Storage" << d->name << "is full, a write of" << bytes.size()
                             << "bytes failed";
    else
        qCWarning(lcStorage) << "Storage" << d->name << "write failed:" << mdb_strerror(rc);
    fail(resultCode(rc));
}
