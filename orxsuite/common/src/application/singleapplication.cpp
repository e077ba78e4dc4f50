#include "application/singleapplication.h"
#include "application/singleapplication_p.h"

#include "localsocket/localserver.h"

SingleApplicationPrivate::SingleApplicationPrivate(SingleApplication* q)
    : q_ptr(q)
{
}

SingleApplication::SingleApplication(const QString& name, QObject* parent)
    : SingleApplication(new SingleApplicationPrivate(this), name, parent)
{
}

SingleApplication::SingleApplication(SingleApplicationPrivate* d, const QString& name, QObject* parent)
    : QObject(parent)
    , d_ptr(d)
{
    d->setParent(this);
    d->localServer = new LocalServer(name, d);
    if (!isRunning(name, 1000)) {
        d->localServer->start();
        d->serverStarted = true;
    }
}

SingleApplication::~SingleApplication()
{
    d_ptr->localServer->stop();
    delete d_ptr->localServer;
    d_ptr->localServer = nullptr;
}

bool SingleApplication::isRunning(const QString& name, int timeoutMs)
{
    return LocalServer::isStarted(name, timeoutMs);
}

bool SingleApplication::isSecondInstance(int timeoutMs) const
{
    return !d_ptr->serverStarted || d_ptr->localServer->isHeldElsewhere(timeoutMs);
}

LocalServer* SingleApplication::localServer() const
{
    return d_ptr->localServer;
}
