/*
 * Runs an HTTP server worker on its own QThread for an OrxApplication. setUp creates the thread
 * and the worker, moves the worker onto the thread and ties the worker's start and stop to the
 * thread's started and finished signals. start and stop then only start, quit and wait for the
 * thread, after the base class's own start or stop. Handler, listen addresses and port go straight
 * to the worker.
 */
#include "application/httpserverapplication.h"
#include "application/httpserverapplication_p.h"
#include "application/httpserverapplicationworker.h"

#include <QLoggingCategory>
#include <QThread>

#include "http/qhttpserver.h"
#include "http/qhttpserver_p.h"

HttpServerApplicationPrivate::HttpServerApplicationPrivate(HttpServerApplication* q)
    : OrxApplicationPrivate(q)
{}

HttpServerApplicationPrivate::~HttpServerApplicationPrivate()
{
    // The thread has ended in stop(): the worker can go at once.
    if (thread && thread->isRunning()) {
        thread->quit();
        thread->wait();
    }
    // The worker has no parent, so it is deleted here by hand.
    delete worker;
}

void HttpServerApplicationPrivate::setUp(int port)
{
    thread = new QThread(this);
    thread->setObjectName(QStringLiteral("HttpServerApplication"));
    // Created without a parent, since a QObject with a parent cannot be moved to another thread.
    worker = new HttpServerApplicationWorker(port);
    worker->moveToThread(thread);
    // started is emitted from the new thread, so the worker's start runs there.
    connect(thread, &QThread::started, worker, &HttpServerApplicationWorker::start);
    connect(thread, &QThread::finished, worker, &HttpServerApplicationWorker::stop);
    Q_Q(HttpServerApplication);
    connect(worker, &HttpServerApplicationWorker::started, q, &HttpServerApplication::started);
}

HttpServerApplication::HttpServerApplication(QObject* coreApplication, const QString& name, int port,
                                             QObject* parent)
    : HttpServerApplication(*new HttpServerApplicationPrivate(this), coreApplication, name, port, parent)
{}

// For subclasses that supply their own private object; setUp runs once the OrxApplication base is
// built.
HttpServerApplication::HttpServerApplication(HttpServerApplicationPrivate& dd, QObject* coreApplication,
                                             const QString& name, int port, QObject* parent)
    : OrxApplication(dd, coreApplication, name, parent)
{
    Q_D(HttpServerApplication);
    d->setUp(port);
}

HttpServerApplication::~HttpServerApplication() = default;

void HttpServerApplication::start()
{
    OrxApplication::start();
    Q_D(HttpServerApplication);
    d->thread->start(QThread::InheritPriority);
}

void HttpServerApplication::stop()
{
    OrxApplication::stop();
    Q_D(HttpServerApplication);
    d->thread->quit();
    // Blocks until the thread's event loop has ended.
    d->thread->wait();
}

void HttpServerApplication::setRequestHandler(RequestHandler handler)
{
    Q_D(HttpServerApplication);
    d->worker->setRequestHandler(std::move(handler));
}

void HttpServerApplication::setListenAddresses(const QList<QHostAddress>& addresses)
{
    Q_D(HttpServerApplication);
    d->worker->setListenAddresses(addresses);
}

int HttpServerApplication::port() const
{
    Q_D(const HttpServerApplication);
    return d->worker->port();
}
