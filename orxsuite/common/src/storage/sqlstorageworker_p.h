#pragma once

#include <QObject>
#include <QSqlDatabase>
#include <QString>

class SqlStorageWorker;

class SqlStorageWorkerPrivate : public QObject
{
    Q_OBJECT
public:
    SqlStorageWorkerPrivate(const QString& name, SqlStorageWorker* q);

    SqlStorageWorker* const q_ptr;
    const QString name;
    const QString path;
    const QString connectionName;
    QSqlDatabase database; // registered and opened on the store's thread by start()
};
