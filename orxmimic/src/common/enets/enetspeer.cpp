/*
 * Puts the discovery protocol on a thread of its own. The private part creates a worker without a
 * parent, moves it to the thread named "Enets" and relays the worker's three signals to the public
 * object through queued connections. Each public call is posted to the worker as a queued call, so
 * calls run one after another in the order they were made; value() and checkInterfaces() also wait
 * until the worker has run theirs. The map overloads of put and apply cross by slot name instead.
 */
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
    // Only an object without a parent can be moved, hence the worker is made with none; the
    // sockets and timer it later creates as its children live on the same thread.
    worker->moveToThread(thread);
    connect(worker, &EnetsPeerWorker::deviceDiscovered, q, &EnetsPeer::deviceDiscovered,
            Qt::QueuedConnection);
    connect(worker, &EnetsPeerWorker::getResponseReceived, q, &EnetsPeer::getResponseReceived,
            Qt::QueuedConnection);
    connect(worker, &EnetsPeerWorker::error, q, &EnetsPeer::error, Qt::QueuedConnection);
    thread->start(QThread::InheritPriority);
}

// After quit(), wait() holds the caller until the thread has finished, so no worker code is still
// running when this object and its child thread are destroyed.
EnetsPeerPrivate::~EnetsPeerPrivate()
{
    // A deferred deletion still pending when the loop ends runs as the thread finishes.
    worker->deleteLater();
    thread->quit();
    thread->wait();
}

// The name must match a slot of the worker, and "StringMap" is registered in the worker's
// constructor, which has run by the time any call is made.
void EnetsPeerPrivate::postByName(const char* slot, const QString& hardwareAddress,
                                  const QMap<QString, QString>& properties)
{
    QMetaObject::invokeMethod(worker, slot, Qt::QueuedConnection, Q_ARG(QString, hardwareAddress),
                              Q_ARG(StringMap, properties));
}

EnetsPeer::EnetsPeer(QObject* parent)
    : QObject(parent)
    , d(new EnetsPeerPrivate(this))
{}

EnetsPeer::~EnetsPeer() = default;

void EnetsPeer::registerMetaTypes()
{
    qRegisterMetaType<EnetsInformation>("EnetsInformation");
    qRegisterMetaType<EnetsPeer::EnetsError>("EnetsPeer::EnetsError");
}

// Queued behind every call posted earlier, so a setValue() made just before is already seen.
QString EnetsPeer::value(const QString& name) const
{
    QString result;
    EnetsPeerWorker* w = d->worker;
    QMetaObject::invokeMethod(
        w, [w, name] { return w->value(name); }, Qt::BlockingQueuedConnection, &result);
    return result;
}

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

// Before start() has run this does nothing, as the worker returns at once while it has no
// interface timer.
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

void EnetsPeer::discover()
{
    EnetsPeerWorker* w = d->worker;
    d->post([w] { w->discover(); });
}

void EnetsPeer::echo(const QString& hardwareAddress)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, hardwareAddress] { w->echo(hardwareAddress); });
}

void EnetsPeer::get(const QString& hardwareAddress)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, hardwareAddress] { w->get(hardwareAddress); });
}

void EnetsPeer::put(const QString& hardwareAddress, const QString& key, const QString& value)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, hardwareAddress, key, value] { w->put(hardwareAddress, key, value); });
}

// Posted by name through the same queue as the other calls, so its place in the order is kept.
void EnetsPeer::put(const QString& hardwareAddress, const QMap<QString, QString>& properties)
{
    d->postByName("put", hardwareAddress, properties);
}

void EnetsPeer::apply(const QString& hardwareAddress, const QString& key, const QString& value)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, hardwareAddress, key, value] { w->apply(hardwareAddress, key, value); });
}

void EnetsPeer::apply(const QString& hardwareAddress, const QMap<QString, QString>& properties)
{
    d->postByName("apply", hardwareAddress, properties);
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

// Takes effect only at the next interface check; the worker looks the text up as a hardware
// address.
void EnetsPeer::setNetworkAddressState(const QString& address, bool enable)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, address, enable] { w->setNetworkAddressState(address, enable); });
}
