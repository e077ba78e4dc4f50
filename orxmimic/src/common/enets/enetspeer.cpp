#include "enets/enetspeer.h"
#include "enets/enetspeer_p.h"

#include <QThread>

#include "enets/enetspeerworker.h"

EnetsPeerPrivate::EnetsPeerPrivate(EnetsPeer* q)
    : QObject(q)
    , q(q)
    , worker(new EnetsPeerWorker)
    , thread(new QThread(this))
{
    thread->setObjectName(QStringLiteral("Enets"));
    worker->moveToThread(thread);
    thread->start(QThread::InheritPriority);
}

EnetsPeerPrivate::~EnetsPeerPrivate()
{
    // A deferred deletion still pending when the loop ends runs as the thread finishes.
    worker->deleteLater();
    thread->quit();
    thread->wait();
}

EnetsPeer::EnetsPeer(QObject* parent)
    : QObject(parent)
    , d(new EnetsPeerPrivate(this))
{}

EnetsPeer::~EnetsPeer() = default;

void EnetsPeer::setAddressEntries(const QList<InterfaceAddressEntry>& entries)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, entries] { w->setAddressEntries(entries); });
}

void EnetsPeer::setReplyAddress(const QHostAddress& address)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, address] { w->setReplyAddress(address); });
}

void EnetsPeer::checkInterfaces()
{
    EnetsPeerWorker* w = d->worker;
    QMetaObject::invokeMethod(
        w, [w] { w->checkForInterfaces(); }, Qt::BlockingQueuedConnection);
}

void EnetsPeer::start(ushort requestPort, ushort responsePort)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, requestPort, responsePort] { w->start(requestPort, responsePort); });
}

void EnetsPeer::start(ushort requestPort)
{
    start(requestPort, EnetsPeerWorker::defaultResponsePort);
}

void EnetsPeer::start()
{
    start(EnetsPeerWorker::defaultRequestPort, EnetsPeerWorker::defaultResponsePort);
}

void EnetsPeer::stop()
{
    EnetsPeerWorker* w = d->worker;
    d->post([w] { w->stop(); });
}

void EnetsPeer::setEnetsName(const QString& name)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, name] { w->setEnetsName(name); });
}

void EnetsPeer::setEnetsDescription(const QString& description)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, description] { w->setEnetsDescription(description); });
}

void EnetsPeer::setHostEnabled(bool enabled)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, enabled] { w->setHostEnabled(enabled); });
}

void EnetsPeer::setHostEnabled()
{
    setHostEnabled(true);
}

void EnetsPeer::setValue(const QString& name, const QString& value)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, name, value] { w->setValue(name, value); });
}

void EnetsPeer::setNetworkAddressState(const QString& address, bool enable)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, address, enable] { w->setNetworkAddressState(address, enable); });
}
