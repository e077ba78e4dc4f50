#pragma once

#include "storage/storageprovider.h"

class UnqliteStoragePrivate;

// Storage type 0: records under string keys in one file per store ("<configuration>/<name>.db"),
// worked on the thread "Storage <name>". Every write is a transaction of its own.
class UnqliteStorage : public StorageProvider
{
    Q_OBJECT
public:
    // Result codes besides 0.
    static constexpr int IoError = -2;
    static constexpr int EmptyKey = -3;
    static constexpr int NotFound = -6;
    static constexpr int KeyTooLong = -7;
    static constexpr int Full = -73;
    static constexpr int NotOpen = -74;

    Q_INVOKABLE explicit UnqliteStorage(const QString& name, QObject* parent = nullptr);
    ~UnqliteStorage() override;

    static int type();

    // The largest size the file may grow to (1 GiB by default); call before start().
    void setMapSize(qint64 bytes);

    void start() override;
    void write(const QString& key, const QVariant& value, QObject* context = nullptr,
               ResultCallback onResult = {}) override;
    void read(const QString& key, QObject* context, ValueCallback onValue, ResultCallback onError = {},
              const QVariant& option = {}) override;
    QVariant readBlocking(const QString& key, ResultCallback onError = {},
                          const QVariant& option = {}) override;

protected:
    UnqliteStorage(UnqliteStoragePrivate& dd, QObject* parent);

private:
    Q_DECLARE_PRIVATE(UnqliteStorage)
};
