#pragma once

#include <functional>

#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcStorage)

class QThread;
class StorageProvider;

class StorageProviderPrivate : public QObject
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(StorageProvider)
public:
    explicit StorageProviderPrivate(const QString& name);

    // Ends the store's work as the store starts to go, before Qt takes its connections apart: a
    // threaded store lets its queued operations finish and ends the thread that signals it.
    virtual void finish() {}

    // Threaded providers: runs fn on the worker's thread and waits for it; runs it directly when
    // called from that thread. False (fn not run) when the thread is not running.
    static bool runBlocking(QThread* thread, QObject* worker, const std::function<void()>& fn);
    // Lets the worker finish every operation queued so far, ends its thread and waits for it; the
    // worker is deleted on its own thread (or here when the thread never ran).
    static void stopWorker(QThread* thread, QPointer<QObject> worker);

    StorageProvider* q_ptr = nullptr;
    const QString name;
};
