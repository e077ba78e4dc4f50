#pragma once

#include <functional>

#include <QPointer>
#include <QThread>

#include "storage/storageprovider_p.h"

// A provider whose worker lives on a thread of its own: the worker is created for the store's
// name, starts with the thread and is deleted on it; finish() lets queued operations run first.
template <class Worker>
class ThreadedStoragePrivate : public StorageProviderPrivate
{
public:
    ThreadedStoragePrivate(const QString& name, const QString& threadName)
        : StorageProviderPrivate(name)
        , thread(new QThread(this))
        , worker(new Worker(name))
    {
        connect(thread, &QThread::finished, worker.data(), &QObject::deleteLater);
        connect(thread, &QThread::started, worker.data(), &Worker::start);
        thread->setObjectName(threadName);
        worker->moveToThread(thread);
    }

    void finish() override { stopWorker(thread, worker.data()); }

    // Starts the thread once; a stopped store is not started again.
    void startThread()
    {
        if (!thread->isRunning() && !thread->isFinished())
            thread->start();
    }

    bool runBlocking(const std::function<void()>& fn)
    {
        return StorageProviderPrivate::runBlocking(thread, worker.data(), fn);
    }

    QThread* const thread;
    QPointer<Worker> worker;
};
