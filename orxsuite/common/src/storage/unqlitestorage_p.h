#pragma once

#include <QPointer>

#include "storage/storageprovider_p.h"

class QThread;
class UnqliteStorageWorker;

class UnqliteStoragePrivate : public StorageProviderPrivate
{
    Q_OBJECT
public:
    explicit UnqliteStoragePrivate(const QString& name);
    ~UnqliteStoragePrivate() override;

    QThread* const thread;
    QPointer<UnqliteStorageWorker> worker;
};
