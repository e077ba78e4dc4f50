/*
 * Owns the service worker and the thread that runs its dispatcher. The worker is moved to that
 * thread, and the controller relays its start, stop and failed signals. finish() tears both down
 * once, so a second call, as from the destructor, returns at once.
 */
#include "application/servicecontroller.h"

#include "application/servicethread.h"
#include "application/serviceworker.h"

class ServiceControllerPrivate
{
public:
    explicit ServiceControllerPrivate(const QString& serviceName)
        : worker(new ServiceWorker(serviceName))
        , thread(new ServiceThread(worker))
    {}

    ServiceWorker* worker;
    ServiceThread* thread;
};

ServiceController::ServiceController(const QString& serviceName, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<ServiceControllerPrivate>(serviceName))
{
    d->thread->setObjectName(QStringLiteral("ServiceWorkerThread"));
    d->worker->moveToThread(d->thread);
    connect(d->worker, &ServiceWorker::stop, this, &ServiceController::stop);
    connect(d->worker, &ServiceWorker::start, this, &ServiceController::start);
    connect(d->worker, &ServiceWorker::failed, this, &ServiceController::failed);
}

ServiceController::~ServiceController()
{
    finish();
}

void ServiceController::startThread()
{
    d->thread->start(QThread::InheritPriority);
}

void ServiceController::finish()
{
    if (!d->thread)
        return;
    // Emitted from this thread; the worker's direct connection reports stopped under its lock
    // before the thread is quit.
    emit d->worker->stopFinished();
    d->thread->quit();
    // Joined before the thread and the worker are deleted, since run() may still be inside the
    // dispatcher.
    d->thread->wait();
    delete d->thread;
    d->thread = nullptr;
    delete d->worker;
    d->worker = nullptr;
}
