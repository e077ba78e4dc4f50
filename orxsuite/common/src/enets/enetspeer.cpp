/*
 * Forwards every public call of the peer to an EnetsPeerWorker that lives on its own thread, and
 * hands the worker's signals back to the peer's thread through queued connections. Each call
 * copies its arguments into a lambda that captures only the worker pointer, so the caller never
 * blocks and the worker is touched only on its own thread. The thread starts with the peer and is
 * stopped and joined when the peer is destroyed.
 */
#include "enets/enetspeer.h"
#include "enets/enetspeer_p.h"

#include "enets/enetsmetatypes.h"
#include "enets/enetspeerworker.h"
#include "enets/enetsprotocol.h"

// The worker is made without a parent, since only such an object can be moved to another thread;
// the thread itself is a child of the peer.
EnetsPeerPrivate::EnetsPeerPrivate(EnetsPeer* q)
    : worker(new EnetsPeerWorker)
    , thread(new QThread(q))
{
    registerEnetsMetaTypes();
    thread->setObjectName(QStringLiteral("Enets"));
    worker->moveToThread(thread);
    // Queued connections deliver the worker's signals on the peer's thread, not on "Enets".
    QObject::connect(worker, &EnetsPeerWorker::deviceDiscovered, q, &EnetsPeer::deviceDiscovered,
                     Qt::QueuedConnection);
    QObject::connect(worker, &EnetsPeerWorker::getResponseReceived, q, &EnetsPeer::getResponseReceived,
                     Qt::QueuedConnection);
    QObject::connect(worker, &EnetsPeerWorker::connected, q, &EnetsPeer::connected, Qt::QueuedConnection);
    QObject::connect(worker, &EnetsPeerWorker::connectionFailed, q, &EnetsPeer::connectionFailed,
                     Qt::QueuedConnection);
    thread->start(QThread::InheritPriority);
}

// deleteLater is posted before the loop is told to exit, so the worker is destroyed on its own
// thread, and wait returns only when that thread has ended. The thread object still exists here,
// because d is destroyed before QObject deletes the peer's children.
EnetsPeerPrivate::~EnetsPeerPrivate()
{
    worker->deleteLater();
    thread->exit(0);
    thread->wait();
}

template <typename Call> void EnetsPeerPrivate::post(Call call)
{
    // Queued calls to one receiver run in the order they were posted, so start issued before
    // discover also runs first.
    QMetaObject::invokeMethod(worker, std::move(call), Qt::QueuedConnection);
}

EnetsPeer::EnetsPeer(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<EnetsPeerPrivate>(this))
{}

EnetsPeer::~EnetsPeer() = default;

void EnetsPeer::start(ushort requestPort, ushort responsePort)
{
    EnetsPeerWorker* w = d->worker;
    // The ports are copied into the lambda, so nothing of the caller's is referenced once the call
    // is queued.
    d->post([w, requestPort, responsePort] { w->start(requestPort, responsePort); });
}

void EnetsPeer::start(ushort requestPort)
{
    // A missing port takes the protocol's default.
    start(requestPort, EnetsProtocol::defaultResponsePort);
}

void EnetsPeer::start()
{
    start(EnetsProtocol::defaultRequestPort, EnetsProtocol::defaultResponsePort);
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

void EnetsPeer::put(const QString& hardwareAddress, const StringMap& properties)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, hardwareAddress, properties] { w->put(hardwareAddress, properties); });
}

void EnetsPeer::apply(const QString& hardwareAddress, const QString& key, const QString& value)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, hardwareAddress, key, value] { w->apply(hardwareAddress, key, value); });
}

void EnetsPeer::apply(const QString& hardwareAddress, const StringMap& properties)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, hardwareAddress, properties] { w->apply(hardwareAddress, properties); });
}

void EnetsPeer::setNetworkAddressState(const QString& address, bool enable)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, address, enable] { w->setNetworkAddressState(address, enable); });
}

void EnetsPeer::setInterfaceFilter(const StringFilter& interfaceSettings)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, interfaceSettings] { w->setInterfaceFilter(interfaceSettings); });
}

void EnetsPeer::setInterfaceList(const QList<NetworkInterfaceDescriptor>& interfaces)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, interfaces] { w->setInterfaceList(interfaces); });
}

void EnetsPeer::setBroadcastAddress(const QHostAddress& address)
{
    EnetsPeerWorker* w = d->worker;
    d->post([w, address] { w->setBroadcastAddress(address); });
}

void EnetsPeer::checkInterfaces()
{
    EnetsPeerWorker* w = d->worker;
    d->post([w] { w->checkInterfaces(); });
}
