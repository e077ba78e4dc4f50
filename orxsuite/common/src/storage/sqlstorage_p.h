#pragma once

#include <QPointer>

#include "storage/storageprovider_p.h"

class QThread;
class SqlStorageWorker;

class SqlStoragePrivate : public StorageProviderPrivate
{
    Q_OBJECT
public:
    explicit SqlStoragePrivate(const QString& name);
    ~SqlStoragePrivate() override;

    QThread* const thread;
    QPointer<SqlStorageWorker> worker;
};
