#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QVariant>

#include "storage/storageprovider.h"

class UnqliteStorageWorkerPrivate;

// Does all file work of one key-value store, on the store's thread.
class UnqliteStorageWorker : public QObject
{
    Q_OBJECT
public:
    explicit UnqliteStorageWorker(const QString& name, QObject* parent = nullptr);
    ~UnqliteStorageWorker() override;

    QString name() const;
    QString path() const;
    bool isOpen() const;
    // The largest size the file may grow to; used by the next open.
    void setMapSize(qint64 bytes);

    bool open();
    void fetch(const QString& key, const StorageProvider::ValueCallback& onValue,
               const StorageProvider::ResultCallback& onError);
    void store(const QString& key, const QVariant& value, const StorageProvider::ResultCallback& onResult);

public slots:
    void start();

signals:
    void initialized();

private:
    std::unique_ptr<UnqliteStorageWorkerPrivate> const d;
};
