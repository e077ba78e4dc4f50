#pragma once

#include "storage/storageprovider.h"

class SqlStoragePrivate;

// Storage type 2: tables in an SQLite file ("<configuration>/<name>.db"), worked on the thread
// "Sql Storage <name>". Requests are statement maps (see SqlStatement); the key is not used.
class SqlStorage : public StorageProvider
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit SqlStorage(const QString& name, QObject* parent = nullptr);
    ~SqlStorage() override;

    static int type();

    void start() override;
    // value: a create, insert or update statement map.
    void write(const QString& key, const QVariant& value, QObject* context = nullptr,
               ResultCallback onResult = {}) override;
    // option: a select statement map; delivers the row list.
    void read(const QString& key, QObject* context, ValueCallback onValue, ResultCallback onError = {},
              const QVariant& option = {}) override;
    QVariant readBlocking(const QString& key, ResultCallback onError = {},
                          const QVariant& option = {}) override;

protected:
    SqlStorage(SqlStoragePrivate& dd, QObject* parent);

private:
    Q_DECLARE_PRIVATE(SqlStorage)
};
