/*
 * Carries out the discovery protocol over UDP on the thread the worker was moved to. For each
 * usable interface it keeps an adapter of two bound sockets, one for requests and one for replies,
 * plus one adapter bound to the any-address that answers for every interface under the first
 * interface's hardware address. start() stores the ports and starts a timer whose
 * checkForInterfaces() drops adapters of interfaces that are gone and binds new ones. Requests on
 * request sockets are answered only while host mode is on, out of the interface they came in on;
 * replies on response sockets are parsed by the static discoverResponse() and getResponse() and
 * reported by signal.
 */
#include "enets/enetspeerworker.h"

#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

#include "helpers/mimiclogging.h"
#include "helpers/networkhelper.h"
#include "helpers/systemhelper.h"

namespace {
// A get reply or request starts with a letter, a space and the 17 characters of a hardware
// address, as in "g aa:bb:cc:dd:ee:ff", 19 in all; a get reply's values follow from there.
constexpr int getHeadLength = 19;
constexpr int hardwareAddressLength = 17;
// Lets several sockets share a port: the any-address adapter and each interface's adapter bind the
// same request and response ports.
const auto bindMode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;
// Values of these names are placeholders: getReply() shows the receiving interface's address and
// netmask in their place.
const QString addressName = QStringLiteral("addr1");
const QString maskName = QStringLiteral("mask1");
const QChar tab = QLatin1Char('\t');

// The hardware address of a get reply: of its first 19 characters, the last 17.
QString headHardwareAddress(const QString& text)
{
    // For a text shorter than 19 characters this yields only its tail, fewer than 17 characters;
    // callers check the length or compare the result.
    return text.left(getHeadLength).right(hardwareAddressLength);
}
} // namespace

EnetsPeerWorker::EnetsPeerWorker()
{
    // Needed by name for the queued calls that EnetsPeerPrivate::postByName() makes with a map.
    qRegisterMetaType<StringMap>("StringMap");
}

EnetsPeerWorker::~EnetsPeerWorker() = default;

QString EnetsPeerWorker::requestedHardwareAddress(const QByteArray& datagram)
{
    // Up to the first zero byte, as the text a device would see.
    const int end = datagram.indexOf('\0');
    // For example "G hw" followed by a zero byte and junk keeps only "G hw", of which the last 17
    // of the first 19 characters are read.
    return headHardwareAddress(QString::fromUtf8(end < 0 ? datagram : datagram.left(end)));
}

QByteArray EnetsPeerWorker::discoverReply(const QString& hardwareAddress, const QString& ipAddress,
                                          const QString& name, const QString& description)
{
    // The address follows the hardware address after a space, the second form discoverResponse()
    // accepts; the one-pass arg() leaves a % sign inside a name as it is.
    return QStringLiteral("d %1 %2\t%3\t%4").arg(hardwareAddress, ipAddress, name, description).toUtf8();
}

QByteArray EnetsPeerWorker::getReply(const ReplyInterface& receiver, const QList<Value>& values)
{
    // Example: values dhcp=off and addr1 give "g hw\tdhcp=off\naddr1=ip\n", ip being the receiving
    // interface's address; values keep their list order.
    QString text = QStringLiteral("g %1\t").arg(receiver.hardwareAddress);
    for (const Value& value : values) {
        QString shown = value.value;
        if (value.name == addressName)
            shown = receiver.entry.ip().toString();
        else if (value.name == maskName)
            shown = receiver.entry.netmask().toString();
        text += QStringLiteral("%1=%2\n").arg(value.name, shown);
    }
    return text.toUtf8();
}

QByteArray EnetsPeerWorker::settingsRequest(char kind, const QString& hardwareAddress, const QString& key,
                                            const QString& value)
{
    return QStringLiteral("%1 %2 %3=%4")
        .arg(QString(QLatin1Char(kind)), hardwareAddress, key, value)
        .toUtf8();
}

QByteArray EnetsPeerWorker::settingsRequest(char kind, const QString& hardwareAddress,
                                            const StringMap& properties)
{
    // The map's key order is used: {b: 2, a: 1} with kind 'P' gives "P hw a=1\nb=2"; an empty map
    // leaves "P hw " with a trailing space.
    QStringList pairs;
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
        pairs.append(it.key() + QLatin1Char('=') + it.value());
    return QStringLiteral("%1 %2 %3")
        .arg(QString(QLatin1Char(kind)), hardwareAddress, pairs.join(QLatin1Char('\n')))
        .toUtf8();
}

std::optional<EnetsInformation> EnetsPeerWorker::discoverResponse(const QByteArray& datagram)
{
    const QString text = QString::fromUtf8(datagram);
    // The letter is checked in either case here, though processResponse() hands over only texts
    // starting with a lowercase 'd'.
    if (!text.startsWith(QLatin1Char('d'), Qt::CaseInsensitive)) {
        qCWarning(lcEnets) << "Invalid use of this method, invalid packet type.";
        return std::nullopt;
    }
    // Runs of tabs give no empty fields, so "a\t\tb" counts as two.
    const QStringList parts = text.split(tab, Qt::SkipEmptyParts);
    if (parts.size() < 2) {
        qCWarning(lcEnets).noquote() << "Invalid packet format" << text;
        return std::nullopt;
    }

    // "d hw\taddress\t..." or, as devices send it, "d hw address\t...".
    QString hardwareAddress = parts.at(0).mid(2);
    QString address = parts.at(1);
    int fieldOffset = 1;
    if (hardwareAddress.contains(QLatin1Char(' '))) {
        const QStringList head = hardwareAddress.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (head.size() != 2) {
            qCWarning(lcEnets).noquote()
                << "Invalid packet format" << text << "packet format not identified.";
            return std::nullopt;
        }
        hardwareAddress = head.at(0);
        address = head.at(1);
        fieldOffset = 0;
    }
    if (!NetworkHelper::isValidMacAddress(hardwareAddress)) {
        qCWarning(lcEnets).noquote() << "Invalid packet format" << text << "hardware address invalid"
                                     << hardwareAddress;
        return std::nullopt;
    }

    // Empty fields are skipped here as above, so the count of the fields is that of the parts.
    const QStringList fields = parts.mid(fieldOffset + 1);
    QString name;
    QString description;
    // One field is taken as the name, two as name and description; none or more than two still
    // give a result with both empty.
    if (fields.size() == 1) {
        name = fields.at(0);
        qCDebug(lcEnets).noquote() << "Packet contains no device name" << text;
    } else if (fields.size() == 2) {
        name = fields.at(0);
        description = fields.at(1);
    } else {
        qCWarning(lcEnets).noquote() << "Space separated packet doesn't contain any name or description field"
                                     << text;
    }
    // A device that has no address yet cannot be reached.
    const QString ipAddress = address.simplified();
    if (ipAddress == QLatin1String("0.0.0.0"))
        return std::nullopt;

    EnetsInformation information;
    information.responseType = 0;
    information.hardwareAddress = hardwareAddress.toLower();
    information.ipAddress = ipAddress;
    information.name = name.simplified();
    information.description = description.simplified();
    return information;
}

std::optional<EnetsInformation> EnetsPeerWorker::getResponse(const QByteArray& datagram)
{
    const QString text = QString::fromUtf8(datagram);
    const QString hardwareAddress = headHardwareAddress(text);
    // Values under a text that is no hardware address could only be misfiled.
    if (text.size() < getHeadLength || !NetworkHelper::isValidMacAddress(hardwareAddress)) {
        qCWarning(lcEnets).noquote() << "Invalid packet format" << text << "hardware address invalid"
                                     << hardwareAddress;
        return std::nullopt;
    }

    EnetsInformation information;
    information.responseType = 2;
    information.hardwareAddress = hardwareAddress.toLower();
    // The text from index 19 starts at the tab, which trimming each line drops. A line must split
    // into exactly two parts: "k=" keeps an empty value, "a=b=c" is dropped, and a repeated key
    // keeps its last value.
    const QStringList lines = text.mid(getHeadLength).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QStringList pair = line.trimmed().split(QLatin1Char('='));
        if (pair.size() == 2)
            information.additionalValues.insert(pair.at(0), pair.at(1));
    }
    return information;
}

QString EnetsPeerWorker::value(const QString& name) const
{
    // setValue() keeps names unique, so the first match is the only one; an unknown name gives an
    // empty text.
    for (const Value& existing : values) {
        if (existing.name == name)
            return existing.value;
    }
    return QString();
}

void EnetsPeerWorker::start(ushort requestPort, ushort responsePort)
{
    // The timer doubles as the started flag, and stop() leaves it in place, so start() runs only
    // once per worker.
    if (interfaceTimer) {
        qCCritical(lcEnets) << "EnetsPeer seems to be running already.";
        return;
    }
    interfaceTimer = new QTimer(this);
    connect(interfaceTimer, &QTimer::timeout, this, &EnetsPeerWorker::checkForInterfaces);
    interfaceTimer->start(interfaceCheckMs);
    // The first full check runs once control returns to the event loop; until then at most the
    // any-address adapter below exists.
    QTimer::singleShot(0, this, &EnetsPeerWorker::checkForInterfaces);

    // Adapters made by later checks use the ports given here, also when no interface is usable yet.
    this->requestPort = requestPort;
    this->responsePort = responsePort;
    usablePairs = filteredAddressEntries();
    // With no usable interface no adapter is made now; later checks build it with the ports stored
    // just above.
    ensureAnyAddressAdapter(requestPort, responsePort);
}

void EnetsPeerWorker::stop()
{
    // Only the sockets go: the timer and the known hardware addresses stay, so the next check
    // builds the any-address adapter anew while the other interfaces, still known, get none.
    for (const Adapter& adapter : qAsConst(adapters)) {
        delete adapter.requestSocket;
        delete adapter.responseSocket;
    }
    adapters.clear();
}

void EnetsPeerWorker::discover()
{
    const QByteArray request = QStringLiteral("D %1").arg(SystemHelper::userIdentity()).toUtf8();
    for (const Adapter& adapter : qAsConst(adapters)) {
        // sendRequest() gives -1 for a socket that is not bound, so such an adapter is logged as
        // failed.
        if (sendRequest(adapter, request) != request.size()) {
            qCCritical(lcEnets).noquote()
                << "Failed sending discover request on device" << 1 << adapter.hardwareAddress;
        } else {
            qCDebug(lcEnets).noquote() << "Discover request sent on device" << adapter.hardwareAddress;
        }
    }
}

void EnetsPeerWorker::echo(const QString& /*hardwareAddress*/)
{
    // The protocol has no echo text: nothing is sent.
}

void EnetsPeerWorker::get(const QString& hardwareAddress)
{
    // The same 19-character head that requestedHardwareAddress() reads on the answering side.
    const QByteArray request = QStringLiteral("G %1").arg(hardwareAddress).toUtf8();
    for (const Adapter& adapter : qAsConst(adapters)) {
        sendRequest(adapter, request);
        qCDebug(lcEnets).noquote() << "Get request sent to device" << hardwareAddress << "on device"
                                   << adapter.hardwareAddress;
    }
}

void EnetsPeerWorker::put(const QString& hardwareAddress, const QString& key, const QString& value)
{
    sendRequests(settingsRequest('P', hardwareAddress, key, value));
}

void EnetsPeerWorker::put(const QString& hardwareAddress, const StringMap& properties)
{
    sendRequests(settingsRequest('P', hardwareAddress, properties));
}

void EnetsPeerWorker::apply(const QString& hardwareAddress, const QString& key, const QString& value)
{
    sendRequests(settingsRequest('A', hardwareAddress, key, value));
}

void EnetsPeerWorker::apply(const QString& hardwareAddress, const StringMap& properties)
{
    sendRequests(settingsRequest('A', hardwareAddress, properties));
}

void EnetsPeerWorker::setEnetsName(const QString& name)
{
    enetsName = name;
}

void EnetsPeerWorker::setEnetsDescription(const QString& description)
{
    enetsDescription = description;
}

void EnetsPeerWorker::setHostEnabled(bool enabled)
{
    hostEnabled = enabled;
    if (enabled)
        setValue(QStringLiteral("dhcp"), QStringLiteral("off"));
}

void EnetsPeerWorker::setValue(const QString& name, const QString& value)
{
    // Replacing in place keeps the pair's position, which is its place in get replies.
    for (Value& existing : values) {
        if (existing.name == name) {
            existing.value = value;
            return;
        }
    }
    values.append({name, value});
}

void EnetsPeerWorker::setNetworkAddressState(const QString& address, bool enable)
{
    // filteredAddressEntries() looks this map up by hardware address, a missing key counting as
    // enabled; the change shows at the next interface check.
    addressStates.insert(address, enable);
}

void EnetsPeerWorker::setAddressEntries(const QList<InterfaceAddressEntry>& entries)
{
    // Once set, even to an empty list, these replace the system's entries in every later check; an
    // empty list leaves no usable interface.
    injectedEntries = entries;
}

void EnetsPeerWorker::setReplyAddress(const QHostAddress& address)
{
    replyAddress = address;
}

QList<InterfaceAddressEntry> EnetsPeerWorker::filteredAddressEntries() const
{
    const QList<InterfaceAddressEntry> all =
        injectedEntries ? *injectedEntries : NetworkHelper::addressEntries();
    QList<InterfaceAddressEntry> usable;
    for (const InterfaceAddressEntry& pair : all) {
        if (addressStates.value(pair.hardwareAddress, true))
            usable.append(pair);
    }
    return usable;
}

bool EnetsPeerWorker::startOnHostAddress(const QNetworkAddressEntry& entry, const QString& hardwareAddress,
                                         ushort requestPort, ushort responsePort)
{
    // One adapter per hardware address: a second address entry of the same interface gets none,
    // and a known one is not rebound. Returns true only when a bind failed; the already-known case
    // returns false.
    if (knownHardwareAddresses.contains(hardwareAddress))
        return false;
    this->requestPort = requestPort;
    this->responsePort = responsePort;
    const QString address = entry.ip().toString();
    bool failed = false;

    auto* requestSocket = new QUdpSocket(this);
    connect(requestSocket, &QUdpSocket::readyRead, this, &EnetsPeerWorker::processRequest);
    if (requestSocket->bind(entry.ip(), requestPort, bindMode)) {
        qCInfo(lcEnets).noquote() << "Bound request socket" << address << "to port" << requestPort;
    } else {
        qCCritical(lcEnets).noquote()
            << "Failed binding request socket" << address << "to port" << requestPort;
        // A closed socket stays out of the bound state, so sendRequest() and sendReply() skip it;
        // the adapter is still recorded below.
        requestSocket->close();
        failed = true;
    }

    auto* responseSocket = new QUdpSocket(this);
    connect(responseSocket, &QUdpSocket::readyRead, this, &EnetsPeerWorker::processResponse);
    if (responseSocket->bind(entry.ip(), responsePort, bindMode)) {
        qCInfo(lcEnets).noquote() << "Bound response socket" << address << "to port" << responsePort;
    } else {
        qCCritical(lcEnets).noquote()
            << "Failed binding response socket" << address << "to port" << responsePort;
        responseSocket->close();
        failed = true;
    }

    qCDebug(lcEnets).noquote() << "Enets peer started on device" << hardwareAddress;
    adapters.append({address, hardwareAddress, requestSocket, responseSocket, entry});
    qCInfo(lcEnets).noquote() << "Added port for device" << hardwareAddress << "with ip" << address;
    // Recorded even after a failed bind, so later checks do not try that interface again.
    knownHardwareAddresses.append(hardwareAddress);
    return failed;
}

bool EnetsPeerWorker::isAnyAddressAdapter(const Adapter& adapter) const
{
    return adapter.entry.ip() == QHostAddress(QHostAddress::AnyIPv4);
}

void EnetsPeerWorker::ensureAnyAddressAdapter(ushort requestPort, ushort responsePort)
{
    if (usablePairs.isEmpty())
        return;
    for (const Adapter& adapter : qAsConst(adapters)) {
        if (isAnyAddressAdapter(adapter))
            return;
    }
    const InterfaceAddressEntry& first = usablePairs.first();
    // An adapter of that interface gives way: the any-address one answers for every interface.
    for (int i = 0; i < adapters.size(); ++i) {
        if (adapters.at(i).hardwareAddress == first.hardwareAddress) {
            removeAdapter(i);
            break;
        }
    }
    // Forgotten so that the call below accepts this hardware address for the any-address adapter.
    // Example: with interfaces A first and B, the adapters end as the any-address one under A's
    // hardware address, and B's.
    knownHardwareAddresses.removeAll(first.hardwareAddress);

    QNetworkAddressEntry any;
    any.setIp(QHostAddress(QHostAddress::AnyIPv4));
    any.setBroadcast(QHostAddress(QHostAddress::Broadcast));
    startOnHostAddress(any, first.hardwareAddress, requestPort, responsePort);
    // Set only if host mode is on at this moment; setValue() appends them the first time.
    if (hostEnabled) {
        // Placeholders that keep their place: every get answer reports the receiving interface.
        setValue(addressName, first.entry.ip().toString());
        setValue(maskName, first.entry.netmask().toString());
    }
}

void EnetsPeerWorker::removeAdapter(int index)
{
    const Adapter adapter = adapters.takeAt(index);
    delete adapter.requestSocket;
    delete adapter.responseSocket;
}

void EnetsPeerWorker::checkForInterfaces()
{
    if (!interfaceTimer)
        return;
    usablePairs = filteredAddressEntries();

    // Known addresses no longer usable; only those with an adapter are forgotten. If the first
    // interface goes away, the any-address adapter under its address is removed here and rebuilt
    // below under the new first one, whose own adapter gives way.
    QStringList stale = knownHardwareAddresses;
    for (const InterfaceAddressEntry& pair : qAsConst(usablePairs))
        stale.removeAll(pair.hardwareAddress);
    for (const QString& hardwareAddress : qAsConst(stale)) {
        for (int i = 0; i < adapters.size(); ++i) {
            if (adapters.at(i).hardwareAddress == hardwareAddress) {
                removeAdapter(i);
                knownHardwareAddresses.removeAll(hardwareAddress);
                qCInfo(lcEnets).noquote() << "Removed interface" << hardwareAddress;
                break;
            }
        }
    }

    // The any-address adapter first: it takes the first interface's hardware address.
    ensureAnyAddressAdapter(requestPort, responsePort);
    for (const InterfaceAddressEntry& pair : qAsConst(usablePairs))
        startOnHostAddress(pair.entry, pair.hardwareAddress, requestPort, responsePort);
}

bool EnetsPeerWorker::replyInterfaceFor(const Adapter& adapter, const QNetworkDatagram& datagram,
                                        ReplyInterface* receiver) const
{
    // An index of 0 means the interface is not known.
    const int index = datagram.interfaceIndex() > 0 ? int(datagram.interfaceIndex()) : 0;
    // A per-interface adapter always answers as its own interface; the any-address one needs the
    // datagram's interface among the usable ones, else no reply is sent.
    if (!isAnyAddressAdapter(adapter)) {
        *receiver = {adapter.hardwareAddress, adapter.entry, index};
        return true;
    }
    if (index == 0)
        return false;
    for (const InterfaceAddressEntry& pair : usablePairs) {
        if (pair.interfaceIndex == index) {
            *receiver = {pair.hardwareAddress, pair.entry, index};
            return true;
        }
    }
    return false;
}

void EnetsPeerWorker::sendReply(const Adapter& adapter, const QByteArray& reply, int interfaceIndex)
{
    QUdpSocket* socket = adapter.responseSocket;
    if (!socket || socket->state() != QAbstractSocket::BoundState)
        return;
    // Out of the interface the request came in on: no default route is needed.
    QNetworkDatagram out(reply, replyAddress, socket->localPort());
    if (interfaceIndex > 0)
        out.setInterfaceIndex(uint(interfaceIndex));
    socket->writeDatagram(out);
}

qint64 EnetsPeerWorker::sendRequest(const Adapter& adapter, const QByteArray& request)
{
    // A socket whose bind failed would bind anew to some port on its first write.
    QUdpSocket* socket = adapter.requestSocket;
    if (!socket || socket->state() != QAbstractSocket::BoundState)
        return -1;
    // The port is the request socket's own, so the request reaches the request port on the other
    // side.
    return socket->writeDatagram(request, replyAddress, socket->localPort());
}

void EnetsPeerWorker::sendRequests(const QByteArray& request)
{
    for (const Adapter& adapter : qAsConst(adapters))
        sendRequest(adapter, request);
}

void EnetsPeerWorker::processRequest()
{
    auto* socket = qobject_cast<QUdpSocket*>(sender());
    if (!socket)
        return;
    while (socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket->receiveDatagram();
        const QByteArray data = datagram.data();
        // Ignored datagrams are still read so the queue empties; with host mode off nothing is
        // answered.
        if (data.isEmpty() || !hostEnabled)
            continue;
        int found = -1;
        for (int i = 0; i < adapters.size() && found < 0; ++i) {
            if (adapters.at(i).requestSocket == socket)
                found = i;
        }
        if (found < 0) {
            qCCritical(lcEnets) << "Can't find adapter for received request.";
            return;
        }
        const Adapter adapter = adapters.at(found);

        const char kind = data.at(0);
        // Echo, put and apply requests get no answer and no warning here.
        if (kind == 'E' || kind == 'P' || kind == 'A')
            continue;
        if (kind != 'D' && kind != 'G') {
            qCWarning(lcEnets) << "Received invalid request type.";
            continue;
        }
        ReplyInterface receiver;
        if (!replyInterfaceFor(adapter, datagram, &receiver)) {
            qCDebug(lcEnets) << "No usable interface for a request on interface" << datagram.interfaceIndex();
            continue;
        }
        // A discover request is answered whenever a receiving interface was found; a get request
        // only when the hardware address it names equals the receiver's, in either letter case.
        if (kind == 'D') {
            sendReply(adapter,
                      discoverReply(receiver.hardwareAddress, receiver.entry.ip().toString(), enetsName,
                                    enetsDescription),
                      receiver.interfaceIndex);
        } else if (requestedHardwareAddress(data).compare(receiver.hardwareAddress, Qt::CaseInsensitive) ==
                   0) {
            sendReply(adapter, getReply(receiver, values), receiver.interfaceIndex);
            qCDebug(lcEnets).noquote() << "Sent get response on device" << receiver.hardwareAddress;
        }
    }
}

void EnetsPeerWorker::processResponse()
{
    // Replies of devices, our own included, whether or not host mode is on.
    auto* socket = qobject_cast<QUdpSocket*>(sender());
    if (!socket)
        return;
    while (socket->hasPendingDatagrams()) {
        const QByteArray data = socket->receiveDatagram().data();
        if (data.isEmpty())
            continue;
        // Only lowercase letters are routed; other datagrams on a response socket are dropped
        // without a message.
        if (data.at(0) == 'd')
            processDiscoverResponse(data);
        else if (data.at(0) == 'g')
            processGetResponse(data);
    }
}

void EnetsPeerWorker::processDiscoverResponse(const QByteArray& datagram)
{
    if (const std::optional<EnetsInformation> information = discoverResponse(datagram))
        emit deviceDiscovered(*information);
}

void EnetsPeerWorker::processGetResponse(const QByteArray& datagram)
{
    if (const std::optional<EnetsInformation> information = getResponse(datagram))
        emit getResponseReceived(*information);
}
