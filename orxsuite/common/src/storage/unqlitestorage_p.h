/*
 * Ties the threaded provider to UnqliteStorageWorker, naming its thread "Storage " followed by the
 * store's name.
 */
#pragma once

#include "storage/threadedstorage_p.h"
#include "storage/unqlitestorageworker.h"

class UnqliteStoragePrivate : public ThreadedStoragePrivate<UnqliteStorageWorker>
{
public:
    explicit UnqliteStoragePrivate(const QString& name)
        : ThreadedStoragePrivate(name, QStringLiteral("Storage %1").arg(name))
    {
    }
};
