/*
 * Answers SSDP searches and sends announcements on one network interface. start() binds a shared
 * UDP socket on port 1900, joins the multicast group and hands every arriving datagram to
 * processSearches(). That method records M-SEARCH requests, emits searchReceived and answers those
 * whose ST header equals the search target. Answers and announcements go out from short-lived
 * sockets, and their text comes from searchResponse() and notify(), with the location taken from
 * the interface's first IPv4 address. After stop() searches are neither read nor answered until
 * start() runs again.
 */
#include "ssdpresponder.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

const QHostAddress SsdpResponder::groupAddress(QStringLiteral("239.255.255.250"));

namespace {
// Shared binding lets the responder use port 1900 beside other sockets on the same machine that
// listen to the group.
const auto bindMode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;

// The value of a header of an SSDP datagram, its name in any letter case; empty when absent.
QByteArray headerValue(const QByteArray& datagram, const QByteArray& name)
{
    // Splits on line feeds only, and trimming removes the carriage return, so "ST: urn:x\r" gives
    // "urn:x". Lines without a colon, or starting with one, are skipped, and the first matching
    // header wins.
    const QList<QByteArray> lines = datagram.split('\n');
    for (const QByteArray& line : lines) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toUpper() == name.toUpper())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

QString ipv4Of(const QNetworkInterface& networkInterface)
{
    const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
    for (const QNetworkAddressEntry& entry : entries) {
        if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
            return entry.ip().toString();
    }
    // Loopback is used when the interface has no IPv4 address, so the location header still holds
    // an address.
    return QStringLiteral("127.0.0.1");
}
} // namespace

SsdpResponder::SsdpResponder(const QString& searchTarget, const QString& usn, QObject* parent)
    : QObject(parent)
    , m_searchTarget(searchTarget)
    , m_usn(usn)
{}

SsdpResponder::~SsdpResponder() = default;

bool SsdpResponder::start(const QNetworkInterface& networkInterface)
{
    // Drops any earlier socket, so start() can be called again, for example on another interface.
    stop();
    m_interface = networkInterface;
    m_socket = new QUdpSocket(this);
    if (!m_socket->bind(QHostAddress::AnyIPv4, ssdpPort, bindMode) ||
        !m_socket->joinMulticastGroup(groupAddress, networkInterface)) {
        // A socket that bound but could not join the group is dropped too, leaving the responder
        // stopped.
        stop();
        return false;
    }
    connect(m_socket, &QUdpSocket::readyRead, this, &SsdpResponder::processSearches);
    return true;
}

void SsdpResponder::stop()
{
    delete m_socket;
    m_socket = nullptr;
}

QByteArray SsdpResponder::searchResponse() const
{
    return QStringLiteral("HTTP/1.1 200 OK\r\n"
                          "CACHE-CONTROL: max-age=1800\r\n"
                          "EXT:\r\n"
                          "LOCATION: http://%1/description.xml\r\n"
                          "SERVER: Linux/6.1 UPnP/1.1 OrxTestResponder/1.0\r\n"
                          "ST: %2\r\n"
                          "USN: %3\r\n"
                          "\r\n")
        .arg(ipv4Of(m_interface), m_searchTarget, m_usn)
        .toUtf8();
}

QByteArray SsdpResponder::notify(bool alive) const
{
    // An alive announcement also gets cache, location and server headers; byebye carries only NT,
    // NTS and USN after the host line.
    QString text = QStringLiteral("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n");
    if (alive) {
        text += QStringLiteral("CACHE-CONTROL: max-age=1800\r\n"
                               "LOCATION: http://%1/description.xml\r\n"
                               "SERVER: Linux/6.1 UPnP/1.1 OrxTestResponder/1.0\r\n")
                    .arg(ipv4Of(m_interface));
    }
    text +=
        QStringLiteral("NT: %1\r\nNTS: %2\r\nUSN: %3\r\n\r\n")
            .arg(m_searchTarget, alive ? QStringLiteral("ssdp:alive") : QStringLiteral("ssdp:byebye"), m_usn);
    return text.toUtf8();
}

bool SsdpResponder::notifyAlive(const QHostAddress& source)
{
    return sendNotify(true, source);
}

bool SsdpResponder::notifyByebye(const QHostAddress& source)
{
    return sendNotify(false, source);
}

void SsdpResponder::processSearches()
{
    // m_socket is checked on each pass, so the loop ends if a slot connected to searchReceived
    // calls stop().
    while (m_socket && m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        if (!datagram.isValid())
            break;
        const QByteArray data = datagram.data();
        // Only datagrams that begin with the M-SEARCH request line are taken; NOTIFY and anything
        // else are ignored.
        if (!data.startsWith("M-SEARCH * HTTP/1.1\r\n"))
            continue;
        m_searches.append(data);
        emit searchReceived(data, datagram.senderAddress());
        // Every search is recorded and signalled, but only one whose ST equals the search target
        // exactly is answered, so an "ssdp:all" search gets no answer.
        if (QString::fromUtf8(headerValue(data, "ST")) == m_searchTarget)
            answer(data, datagram.senderAddress(), quint16(datagram.senderPort()));
    }
}

void SsdpResponder::answer(const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort)
{
    bool ok = false;
    const uint searchPort = headerValue(datagram, "SEARCHPORT.UPNP.ORG").toUInt(&ok);
    // A SEARCHPORT value that is 0, above 65535 or not a number falls back to the sender's port;
    // "SEARCHPORT.UPNP.ORG: 50000" sends the answer to port 50000.
    const quint16 port = ok && searchPort > 0 && searchPort <= 65535 ? quint16(searchPort) : senderPort;
    // The reply goes out from an unbound socket, so the system picks its source port.
    QUdpSocket reply;
    reply.writeDatagram(searchResponse(), sender, port);
}

bool SsdpResponder::sendNotify(bool alive, const QHostAddress& source)
{
    QUdpSocket socket;
    // A null source binds to any IPv4 address; port 0 lets the system choose the port.
    if (!socket.bind(source.isNull() ? QHostAddress(QHostAddress::AnyIPv4) : source, 0))
        return false;
    // A TTL of 1 keeps the announcement on the local link, and setMulticastInterface picks which
    // link.
    socket.setSocketOption(QAbstractSocket::MulticastTtlOption, 1);
    socket.setMulticastInterface(m_interface);
    // True only when at least one byte of the datagram was written.
    return socket.writeDatagram(notify(alive), groupAddress, ssdpPort) > 0;
}
