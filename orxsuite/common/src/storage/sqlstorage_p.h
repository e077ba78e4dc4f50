/*
 * Pairs a named store with a SqlStorageWorker, naming its thread "Sql Storage <name>".
 */
#pragma once

#include "storage/sqlstorageworker.h"
#include "storage/threadedstorage_p.h"

class SqlStoragePrivate : public ThreadedStoragePrivate<SqlStorageWorker>
{
public:
    explicit SqlStoragePrivate(const QString& name)
        : ThreadedStoragePrivate(name, QStringLiteral("Sql Storage %1").arg(name))
    {
    }
};
