/*
 * Declares the worker that owns one SQLite connection and runs statement maps against it,
 * reporting through storage callbacks.
 */
#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QVariant>

#include "storage/storageprovider.h"

class SqlStorageWorkerPrivate;

// Runs the statements of one SQLite store, one at a time, on the store's thread.
class SqlStorageWorker : public QObject
{
    Q_OBJECT
public:
    explicit SqlStorageWorker(const QString& name, QObject* parent = nullptr);
    ~SqlStorageWorker() override;

    QString name() const;
    QString path() const;

    // Routes on the map's statement entry to insert, create or update; other kinds report -1.
    void execute(const QVariant& statement, const StorageProvider::ResultCallback& onResult);
    void create(const QVariantMap& statement, const StorageProvider::ResultCallback& onResult);
    void insert(const QVariantMap& statement, const StorageProvider::ResultCallback& onResult);
    void update(const QVariant& statement, const StorageProvider::ResultCallback& onResult);
    void select(const QVariant& statement, const StorageProvider::ValueCallback& onValue,
                const StorageProvider::ResultCallback& onError);

public slots:
    void start();

signals:
    // Emitted by start() once the connection has been set up or has failed to open.
    void initialized();

private:
    std::unique_ptr<SqlStorageWorkerPrivate> const d;
};
