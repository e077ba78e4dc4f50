#pragma once

#include <lmdb.h>

#include <QObject>
#include <QString>

class UnqliteStorageWorker;

class UnqliteStorageWorkerPrivate : public QObject
{
    Q_OBJECT
public:
    UnqliteStorageWorkerPrivate(const QString& name, UnqliteStorageWorker* q);

    // 0 when the key can be used, else the result code that refuses it.
    int checkKey(const QByteArray& key) const;

    UnqliteStorageWorker* const q_ptr;
    const QString name;
    const QString path;
    qint64 mapSize = qint64(1) << 30;
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    bool open = false;
};
