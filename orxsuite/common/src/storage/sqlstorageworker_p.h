#pragma once

#include <QSqlDatabase>
#include <QString>

class SqlStorageWorkerPrivate
{
public:
    explicit SqlStorageWorkerPrivate(const QString& name);

    const QString name;
    const QString path;
    const QString connectionName;
    QSqlDatabase database; // registered and opened on the store's thread by start()
};
