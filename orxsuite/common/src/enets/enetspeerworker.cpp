/*
 * Runs the discovery protocol over UDP on the worker thread. A timer re-reads the interfaces every
 * 30 seconds, keeps one EnetsNetworkDevice per hardware address and tries to keep one of them
 * bound to the unspecified address to receive broadcast answers; each check ends with connected or
 * connectionFailed. Requests are broadcast on every device. Answers pass a first-byte check and a
 * local-link check on sender and destination before the discover or get parser sees them. Get
 * answers are taken only for addresses asked within a window that widens with the pause between
 * discover rounds.
 */
#include "enets/enetspeerworker.h"
#include "enets/enetspeerworker_p.h"

#include <QSet>

#include "enets/enetslogging.h"
#include "enets/enetsmetatypes.h"
#include "enets/enetsnetworkdevice.h"
#include "enets/enetsprotocol.h"
#include "helpers/networkhelper.h"
#include "helpers/systemhelper.h"

namespace {
// Counts both the IPv4 and the dual-stack any address as unspecified.
bool isUnspecified(const QHostAddress& address)
{
    return address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::Any);
}
} // namespace

EnetsPeerWorkerPrivate::EnetsPeerWorkerPrivate(EnetsPeerWorker* q)
    : q(q)
{
    // All timestamps in asked, lastDiscover and lastPurge are milliseconds on this clock.
    clock.start();
}

EnetsPeerWorkerPrivate::~EnetsPeerWorkerPrivate()
{
    // The devices have no parent, so the map owns them.
    qDeleteAll(networkDevices);
}

void EnetsPeerWorkerPrivate::sendRequest(const QByteArray& datagram)
{
    // Each device sends from its own request socket, so one request goes out once per interface.
    for (EnetsNetworkDevice* device : qAsConst(networkDevices))
        device->send(datagram, broadcastAddress);
}

bool EnetsPeerWorkerPrivate::acceptRequest(const QString& hardwareAddress, const StringMap& properties)
{
    // Requests that EnetsProtocol does not accept are logged with a printable address and are not
    // sent.
    if (EnetsProtocol::isSafeRequest(hardwareAddress, properties))
        return true;
    qCWarning(lcEnets).noquote() << "Refused request for" << EnetsProtocol::printable(hardwareAddress)
                                 << "with an invalid hardware address or a line feed in its values";
    return false;
}

bool EnetsPeerWorkerPrivate::bindNetworkDevice(const InterfaceAddressEntry& entry, const QString& key,
                                               quint16 requestPort, quint16 responsePort)
{
    // Returns true only when a socket was newly bound or moved to a new IP; false means nothing
    // changed or binding failed.
    EnetsNetworkDevice* device = networkDevices.value(key);
    if (!device) {
        // A new device that cannot bind both sockets is deleted rather than kept.
        device = new EnetsNetworkDevice(entry.entry, entry.interfaceIndex);
        if (!device->bind(requestPort, responsePort)) {
            delete device;
            return false;
        }
        // With q as context, the handler runs on the worker thread and is dropped together with
        // the worker.
        QObject::connect(
            device, &EnetsNetworkDevice::response, q,
            [this](const QByteArray& response, const QHostAddress& sender, const QHostAddress& destination) {
                processResponse(response, sender, destination);
            });
        networkDevices.insert(key, device);
        return true;
    }

    // The interface index can change while the address stays the same, so it is refreshed first.
    device->setInterfaceIndex(entry.interfaceIndex);
    const QHostAddress current = device->addressEntry().ip();
    // The listening device stays on the unspecified address, and an unchanged IP needs no rebind.
    if (isUnspecified(current) || current == entry.entry.ip())
        return false;

    qCInfo(lcEnets).nospace().noquote()
        << "rebind because of ip change from " << current.toString() << " to " << entry.entry.ip().toString();
    if (!device->rebind(entry.entry, requestPort, responsePort)) {
        // A device with closed sockets would keep the interface silent; the next check makes it anew.
        removeNetworkDevice(key);
        return false;
    }
    return true;
}

void EnetsPeerWorkerPrivate::removeNetworkDevice(const QString& key)
{
    // take yields null for an unknown key, and deleting null does nothing.
    delete networkDevices.take(key);
}

void EnetsPeerWorkerPrivate::checkForInterfaces()
{
    // Injected interfaces, once set, replace the system's for every later check.
    const QList<NetworkInterfaceDescriptor> all =
        injectedInterfaces ? *injectedInterfaces : NetworkHelper::systemInterfaces();
    const QList<InterfaceAddressEntry> entries =
        NetworkHelper::filteredAddressEntries(all, addressStates, interfaceFilter);
    // Both snapshots are rebuilt on each check; localAddresses takes every address of every
    // interface, whether filtered out or not.
    usableEntries = entries;
    localAddresses.clear();
    for (const NetworkInterfaceDescriptor& networkInterface : all) {
        for (const QNetworkAddressEntry& e : networkInterface.addressEntries)
            localAddresses.append(e.ip());
    }

    // Stale devices go first, so that a vanished first interface hands the listening socket on now.
    QSet<QString> keys;
    for (const InterfaceAddressEntry& e : entries)
        keys.insert(e.hardwareAddress);
    const QStringList known = networkDevices.keys();
    // The keys are copied first, because removeNetworkDevice changes the map.
    for (const QString& key : known) {
        if (keys.contains(key))
            continue;
        removeNetworkDevice(key);
        qCDebug(lcEnets).nospace().noquote() << "Removed interface " << key;
    }

    // On Linux only a socket bound to the unspecified address receives broadcast answers: keep one.
    bool listening = false;
    for (EnetsNetworkDevice* device : qAsConst(networkDevices))
        listening = listening || isUnspecified(device->addressEntry().ip());
    if (!listening && !entries.isEmpty()) {
        // The first usable entry lends its hardware address and interface index to the listening
        // socket, which binds to the IPv4 any address.
        InterfaceAddressEntry any = entries.first();
        any.entry = QNetworkAddressEntry();
        any.entry.setIp(QHostAddress(QHostAddress::AnyIPv4));
        any.entry.setBroadcast(QHostAddress(QHostAddress::Broadcast));
        // If that interface already has a device on its own IP, the device is moved to the
        // unspecified address; one that fails to rebind is removed and made anew at the next
        // check.
        if (EnetsNetworkDevice* device = networkDevices.value(any.hardwareAddress)) {
            device->setInterfaceIndex(any.interfaceIndex);
            if (!device->rebind(any.entry, requestPort, responsePort))
                removeNetworkDevice(any.hardwareAddress);
        } else {
            bindNetworkDevice(any, any.hardwareAddress, requestPort, responsePort);
        }
    }

    // Where the listening device exists, bindNetworkDevice leaves it as it is; the other entries
    // get or keep a device on their own IP.
    for (const InterfaceAddressEntry& e : entries)
        bindNetworkDevice(e, e.hardwareAddress, requestPort, responsePort);

    // Emitted after each check, not only when something changed.
    if (networkDevices.isEmpty())
        emit q->connectionFailed();
    else
        emit q->connected();
}

void EnetsPeerWorkerPrivate::recordGet(const QString& hardwareAddress)
{
    // Addresses are keyed in lower case, so asks and answers match whatever their case.
    const qint64 now = clock.elapsed();
    const QString key = hardwareAddress.toLower();
    // A purge runs only for a new address with the table full, and at most once a second. Example:
    // with 4096 entries, a new address at 70000 ms and lastPurge 0, every entry last asked before
    // 10000 ms (window 60000) is erased.
    if (!asked.contains(key) && asked.size() >= maxAskedAddresses && now - lastPurge >= 1000) {
        lastPurge = now;
        for (auto it = asked.begin(); it != asked.end();)
            it = now - it.value() > answerWindowMs ? asked.erase(it) : std::next(it);
    }
    // If the purge freed nothing, the new address goes unrecorded and its answer will fail
    // wasAsked; known addresses are always refreshed.
    if (asked.contains(key) || asked.size() < maxAskedAddresses)
        asked.insert(key, now);
    else
        qCDebug(lcEnets).noquote() << "Too many devices asked at once, an answer of"
                                   << EnetsProtocol::printable(hardwareAddress) << "will not be taken";
}

bool EnetsPeerWorkerPrivate::wasAsked(const QString& hardwareAddress) const
{
    const auto it = asked.constFind(hardwareAddress.toLower());
    // The bound is inclusive, so an answer exactly answerWindowMs after the ask still counts.
    return it != asked.constEnd() && clock.elapsed() - it.value() <= answerWindowMs;
}

void EnetsPeerWorkerPrivate::noteDiscover()
{
    const qint64 now = clock.elapsed();
    // The window only grows. Example: discovers at 10000 and 55000 ms give 2 × 45000 = 90000 ms,
    // which is above the 60000 minimum.
    if (lastDiscover >= 0)
        answerWindowMs = qMax(answerWindowMs, 2 * (now - lastDiscover));
    lastDiscover = now;
}

void EnetsPeerWorkerPrivate::processResponse(const QByteArray& response, const QHostAddress& sender,
                                             const QHostAddress& destination)
{
    if (response.isEmpty())
        return;
    // Only answers starting with 'd' or 'g' are handled; any other first byte is dropped without a
    // log line.
    const char kind = response.at(0);
    if (kind != 'd' && kind != 'g')
        return;
    // The sender is checked against the snapshots of the last interface check and against the
    // broadcast address.
    if (!EnetsProtocol::isLocalLinkSender(sender, destination, usableEntries, localAddresses,
                                          broadcastAddress)) {
        qCDebug(lcEnets).noquote() << "Dropped answer from" << sender.toString() << "to"
                                   << destination.toString() << "from outside the local link";
        return;
    }
    if (kind == 'd')
        parseDiscoverResponse(response);
    else
        parseGetResponse(response);
}

void EnetsPeerWorkerPrivate::parseDiscoverResponse(const QByteArray& datagram)
{
    const EnetsProtocol::DiscoverAnswer answer = EnetsProtocol::parseDiscoverAnswer(datagram);
    const QString text = EnetsProtocol::printable(answer.text);
    switch (answer.status) {
    case EnetsProtocol::ParseStatus::Ok: {
        // A discover answer reports only the hardware address.
        EnetsInformation information;
        information.hardwareAddress = answer.hardwareAddress;
        emit q->deviceDiscovered(information);
        break;
    }
    case EnetsProtocol::ParseStatus::TooFewPieces:
        qCWarning(lcEnets).noquote() << "Invalid packet format" << text;
        break;
    case EnetsProtocol::ParseStatus::UnknownLayout:
        qCWarning(lcEnets).noquote() << "Invalid packet format" << text << "packet format not identified.";
        break;
    case EnetsProtocol::ParseStatus::InvalidHardwareAddress:
        qCWarning(lcEnets).noquote() << "Invalid packet format" << text << "hardware address invalid"
                                     << EnetsProtocol::printable(answer.hardwareAddress);
        break;
    // Answers without a usable network address are dropped without a log line.
    case EnetsProtocol::ParseStatus::NoAddress:
    case EnetsProtocol::ParseStatus::InvalidAddress:
        break;
    }
}

void EnetsPeerWorkerPrivate::parseGetResponse(const QByteArray& datagram)
{
    const EnetsProtocol::GetAnswer answer = EnetsProtocol::parseGetAnswer(datagram);
    const EnetsInformation& info = answer.information;
    // Checked before wasAsked, so an answer with an invalid hardware address is logged even when
    // nobody asked.
    if (answer.status == EnetsProtocol::ParseStatus::InvalidHardwareAddress) {
        qCWarning(lcEnets).noquote() << "Invalid packet format" << EnetsProtocol::printable(answer.text)
                                     << "hardware address invalid"
                                     << EnetsProtocol::printable(info.hardwareAddress);
        return;
    }
    // Anyone on the link can answer: only devices asked with "G" are taken.
    if (!wasAsked(info.hardwareAddress)) {
        qCDebug(lcEnets).noquote() << "Dropped get answer nobody asked for from" << info.hardwareAddress;
        return;
    }
    // Checked after wasAsked, so warnings come only for devices that were asked; the addr1 value
    // is the one logged.
    if (answer.status == EnetsProtocol::ParseStatus::InvalidAddress) {
        qCWarning(lcEnets).noquote() << "Invalid packet format" << EnetsProtocol::printable(answer.text)
                                     << "network address invalid"
                                     << EnetsProtocol::printable(info.value(QStringLiteral("addr1")));
        return;
    }
    emit q->getResponseReceived(info);
}

EnetsPeerWorker::EnetsPeerWorker()
    : QObject(nullptr)
    , d(std::make_unique<EnetsPeerWorkerPrivate>(this))
{
    // Registers the value types here as well, because the worker can be constructed without a
    // peer.
    registerEnetsMetaTypes();
}

EnetsPeerWorker::~EnetsPeerWorker() = default;

bool EnetsPeerWorker::isRunning() const
{
    // Running means the interface timer exists and is active; stop keeps the timer but halts it.
    return d->interfaceTimer && d->interfaceTimer->isActive();
}

void EnetsPeerWorker::start(ushort requestPort, ushort responsePort)
{
    if (isRunning()) {
        qCCritical(lcEnets) << "EnetsPeer seems to be running already.";
        return;
    }
    d->requestPort = requestPort;
    d->responsePort = responsePort;
    // A timer left by an earlier stop is replaced; the new one is a child of the worker and fires
    // on the worker's thread.
    delete d->interfaceTimer;
    d->interfaceTimer = new QTimer(this);
    connect(d->interfaceTimer, &QTimer::timeout, this, [this] { d->checkForInterfaces(); });
    d->interfaceTimer->start(EnetsPeerWorkerPrivate::interfaceCheckIntervalMs);
    // The first check runs at once rather than after the first interval.
    d->checkForInterfaces();
}

void EnetsPeerWorker::stop()
{
    if (d->interfaceTimer)
        d->interfaceTimer->stop();
    // Deleting the devices closes all sockets; the stored ports, filters and asked table stay as
    // they are.
    qDeleteAll(d->networkDevices);
    d->networkDevices.clear();
}

void EnetsPeerWorker::discover()
{
    // Each round can widen the answer window by the gap since the previous round.
    d->noteDiscover();
    d->sendRequest(EnetsProtocol::discoverRequest(SystemHelper::userIdentity()));
}

void EnetsPeerWorker::get(const QString& hardwareAddress)
{
    if (!d->acceptRequest(hardwareAddress))
        return;
    // The ask is recorded so that the 'g' answer passes wasAsked; put and apply record nothing.
    d->recordGet(hardwareAddress);
    d->sendRequest(EnetsProtocol::getRequest(hardwareAddress));
}

void EnetsPeerWorker::put(const QString& hardwareAddress, const QString& key, const QString& value)
{
    if (!d->acceptRequest(hardwareAddress, {{key, value}}))
        return;
    d->sendRequest(EnetsProtocol::putRequest(hardwareAddress, key, value));
}

void EnetsPeerWorker::put(const QString& hardwareAddress, const StringMap& properties)
{
    if (!d->acceptRequest(hardwareAddress, properties))
        return;
    d->sendRequest(EnetsProtocol::putRequest(hardwareAddress, properties));
}

void EnetsPeerWorker::apply(const QString& hardwareAddress, const QString& key, const QString& value)
{
    if (!d->acceptRequest(hardwareAddress, {{key, value}}))
        return;
    d->sendRequest(EnetsProtocol::applyRequest(hardwareAddress, key, value));
}

void EnetsPeerWorker::apply(const QString& hardwareAddress, const StringMap& properties)
{
    if (!d->acceptRequest(hardwareAddress, properties))
        return;
    d->sendRequest(EnetsProtocol::applyRequest(hardwareAddress, properties));
}

void EnetsPeerWorker::setNetworkAddressState(const QString& address, bool enable)
{
    // Takes effect at the next interface check.
    d->addressStates.insert(address, enable);
}

void EnetsPeerWorker::setInterfaceFilter(const StringFilter& interfaceSettings)
{
    d->interfaceFilter = interfaceSettings;
    // A running worker is restarted with its stored ports so that the new filter applies at once:
    // stop drops every device, and start rebuilds them.
    if (isRunning()) {
        stop();
        start(d->requestPort, d->responsePort);
    }
}

void EnetsPeerWorker::setInterfaceList(const QList<NetworkInterfaceDescriptor>& interfaces)
{
    // Used from the next interface check on.
    d->injectedInterfaces = interfaces;
}

void EnetsPeerWorker::setBroadcastAddress(const QHostAddress& address)
{
    // Used for every later request and for the local-link check of answers.
    d->broadcastAddress = address;
}

void EnetsPeerWorker::checkInterfaces()
{
    // A stopped worker binds nothing.
    if (isRunning())
        d->checkForInterfaces();
}
