/*
 * Gives each program a named local server. The constructor starts the server only when no instance
 * answers on the name within a second, and serverStarted records this. isSecondInstance() then
 * reports true if the server was never started, or if another process holds the name.
 */
#include "application/singleapplication.h"
#include "application/singleapplication_p.h"

#include "localsocket/localserver.h"

SingleApplicationPrivate::SingleApplicationPrivate(SingleApplication* q)
    : q_ptr(q)
{}

SingleApplicationPrivate::~SingleApplicationPrivate() = default;

SingleApplication::SingleApplication(const QString& name, QObject* parent)
    : SingleApplication(*new SingleApplicationPrivate(this), name, parent)
{}

SingleApplication::SingleApplication(SingleApplicationPrivate& dd, const QString& name, QObject* parent)
    : QObject(parent)
    , d_ptr(&dd)
{
    Q_D(SingleApplication);
    d->localServer = new LocalServer(name, d);
    // 1000 is the wait in milliseconds for an answer from a running instance.
    if (!isRunning(name, 1000)) {
        d->localServer->start();
        d->serverStarted = true;
    }
}

SingleApplication::~SingleApplication()
{
    Q_D(SingleApplication);
    // The server is stopped before it is deleted, and the pointer is cleared afterwards.
    d->localServer->stop();
    delete d->localServer;
    d->localServer = nullptr;
}

bool SingleApplication::isRunning(const QString& name, int timeoutMs)
{
    return LocalServer::isStarted(name, timeoutMs);
}

bool SingleApplication::isSecondInstance(int timeoutMs) const
{
    Q_D(const SingleApplication);
    return !d->serverStarted || d->localServer->isHeldElsewhere(timeoutMs);
}

LocalServer* SingleApplication::localServer() const
{
    Q_D(const SingleApplication);
    return d->localServer;
}
