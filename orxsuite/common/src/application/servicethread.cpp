/*
 * The dispatcher call blocks until it returns; only then does the thread's event loop run, until
 * the controller quits it.
 */
#include "application/servicethread.h"

#include "application/serviceworker.h"

ServiceThread::ServiceThread(ServiceWorker* worker, QObject* parent)
    : QThread(parent)
    , m_worker(worker)
{}

void ServiceThread::run()
{
    m_worker->dispatch();
    exec();
}
