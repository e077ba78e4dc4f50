/*
 * Answers the discovery protocol over UDP: each non-empty datagram on the request socket is
 * recorded with its sender and signalled, then a "D" request, or a "G" request naming this
 * hardware address, is answered through a second socket. Answers are built from the settable
 * address, name, description and ordered values and go to the reply address on the response
 * socket's own port. That socket therefore receives broadcast answers too, which are drained
 * unread. start() must succeed before anything arrives, and it calls stop() first, so it can be
 * called again to rebind.
 */
#include "fakeenetsdevice.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

namespace {
// For a request beginning "G 02:4F:52:00:00:17", left(19).right(17) yields the 17-character
// address.
constexpr int getHeadLength = 19;
constexpr int hardwareAddressLength = 17;
// Lets more than one socket bind the same port.
const auto bindMode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;
} // namespace

FakeEnetsDevice::FakeEnetsDevice(QObject* parent)
    : QObject(parent)
    , m_hardwareAddress(QStringLiteral("02:4F:52:00:00:17"))
    , m_name(QStringLiteral("Tarnix"))
    , m_description(QStringLiteral("Lab"))
    , m_replyAddress(QHostAddress::Broadcast)
{
    // Values keep insertion order, which is the order the get answer lists them in.
    setValue(QStringLiteral("dhcp"), QStringLiteral("off"));
    setValue(QStringLiteral("devicetype"), QStringLiteral("21123642"));
    setValue(QStringLiteral("REF"), QStringLiteral("7730-18"));
    setValue(QStringLiteral("REF_Name"), QStringLiteral("Tarnix"));
    setValue(QStringLiteral("PCB_SN"), QStringLiteral("ORX00017"));
    // Through setIpAddress so "addr1" stays equal to the discover answer's address.
    setIpAddress(QStringLiteral("127.0.0.1"));
    setValue(QStringLiteral("mask1"), QStringLiteral("255.0.0.0"));
}

FakeEnetsDevice::~FakeEnetsDevice() = default;

void FakeEnetsDevice::setHardwareAddress(const QString& hardwareAddress)
{
    m_hardwareAddress = hardwareAddress;
}

void FakeEnetsDevice::setIpAddress(const QString& ipAddress)
{
    m_ipAddress = ipAddress;
    setValue(QStringLiteral("addr1"), ipAddress);
}

void FakeEnetsDevice::setName(const QString& name)
{
    m_name = name;
}

void FakeEnetsDevice::setDescription(const QString& description)
{
    m_description = description;
}

void FakeEnetsDevice::setValue(const QString& name, const QString& value)
{
    for (auto& pair : m_values) {
        if (pair.first == name) {
            pair.second = value;
            return;
        }
    }
    m_values.append({name, value});
}

void FakeEnetsDevice::clearValues()
{
    m_values.clear();
}

void FakeEnetsDevice::setReplyAddress(const QHostAddress& address)
{
    m_replyAddress = address;
}

bool FakeEnetsDevice::start(quint16 requestPort, quint16 responsePort, const QHostAddress& bindAddress)
{
    stop();
    m_requestSocket = new QUdpSocket(this);
    m_responseSocket = new QUdpSocket(this);
    if (!m_requestSocket->bind(bindAddress, requestPort, bindMode) ||
        !m_responseSocket->bind(bindAddress, responsePort, bindMode)) {
        // On a failed bind both sockets are freed, leaving the object stopped.
        stop();
        return false;
    }
    // Answers go to this port, so with port 0 they use the port the system chose.
    m_responsePort = m_responseSocket->localPort();
    connect(m_requestSocket, &QUdpSocket::readyRead, this, &FakeEnetsDevice::processRequests);
    connect(m_responseSocket, &QUdpSocket::readyRead, this, &FakeEnetsDevice::drainResponses);
    return true;
}

void FakeEnetsDevice::stop()
{
    // Null pointers end the loops in processRequests and drainResponses and let start() call this
    // again.
    delete m_requestSocket;
    delete m_responseSocket;
    m_requestSocket = nullptr;
    m_responseSocket = nullptr;
}

// Matches the first byte only, so 'G' returns every get request whatever address it names.
QList<QByteArray> FakeEnetsDevice::requests(char kind) const
{
    QList<QByteArray> matching;
    for (const QByteArray& request : m_requests) {
        if (request.startsWith(kind))
            matching.append(request);
    }
    return matching;
}

void FakeEnetsDevice::clearRequests()
{
    m_requests.clear();
    m_senders.clear();
}

QByteArray FakeEnetsDevice::discoverAnswer(const QString& hardwareAddress, const QString& ipAddress,
                                           const QString& name, const QString& description)
{
    return QStringLiteral("d %1 %2\t%3\t%4").arg(hardwareAddress, ipAddress, name, description).toUtf8();
}

QByteArray FakeEnetsDevice::getAnswer(const QString& hardwareAddress, const Values& values)
{
    // A tab after the address, then one "name=value\n" line per value, the last one included.
    QString text = QStringLiteral("g %1\t").arg(hardwareAddress);
    for (const auto& pair : values)
        text += QStringLiteral("%1=%2\n").arg(pair.first, pair.second);
    return text.toUtf8();
}

void FakeEnetsDevice::processRequests()
{
    while (m_requestSocket && m_requestSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_requestSocket->receiveDatagram();
        const QByteArray data = datagram.data();
        // Skipped before data.at(0) is read, and not recorded.
        if (data.isEmpty())
            continue;
        m_requests.append(data);
        m_senders.append(datagram.senderAddress());
        emit requestReceived(data, datagram.senderAddress());

        // Any other kind is recorded but gets no answer.
        if (data.at(0) == 'D') {
            reply(discoverAnswer(m_hardwareAddress, m_ipAddress, m_name, m_description),
                  datagram.interfaceIndex());
        } else if (data.at(0) == 'G') {
            const QString asked = QString::fromUtf8(data).left(getHeadLength).right(hardwareAddressLength);
            if (asked.compare(m_hardwareAddress, Qt::CaseInsensitive) == 0)
                reply(getAnswer(m_hardwareAddress, m_values), datagram.interfaceIndex());
        }
    }
}

void FakeEnetsDevice::drainResponses()
{
    // Our own broadcast answers come back here; a device does not read them.
    while (m_responseSocket && m_responseSocket->hasPendingDatagrams())
        m_responseSocket->receiveDatagram();
}

void FakeEnetsDevice::reply(const QByteArray& datagram, uint interfaceIndex)
{
    // Out of the interface the request came in on: no default route is needed.
    QNetworkDatagram out(datagram, m_replyAddress, m_responsePort);
    // Index 0 means the receiving interface is unknown, so routing picks the way out.
    if (interfaceIndex != 0)
        out.setInterfaceIndex(interfaceIndex);
    m_responseSocket->writeDatagram(out);
}
