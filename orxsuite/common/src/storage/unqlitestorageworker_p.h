#pragma once

#include <lmdb.h>

#include <QString>

class UnqliteStorageWorkerPrivate
{
public:
    explicit UnqliteStorageWorkerPrivate(const QString& name);

    // 0 when the key can be used, else the result code that refuses it.
    int checkKey(const QByteArray& key) const;

    const QString name;
    const QString path;
    qint64 mapSize = qint64(1) << 30;
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    bool open = false;
};
