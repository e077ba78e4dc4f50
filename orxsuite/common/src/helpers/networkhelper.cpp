#include "helpers/networkhelper.h"

#include <QAbstractSocket>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QIODevice>
#include <QLoggingCategory>
#include <QRegularExpression>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#endif

Q_LOGGING_CATEGORY(lcNetworkHelper, "orxlink.networkhelper")

namespace {
bool isEnabled(const StringFilter& filter, const QString& name)
{
    return filter.value(name, true);
}

bool hasIPv4(const QList<QNetworkAddressEntry>& entries)
{
    for (const QNetworkAddressEntry& entry : entries) {
        if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
            return true;
    }
    return false;
}

void setError(bool* error, bool value)
{
    if (error)
        *error = value;
}

#ifdef Q_OS_UNIX
// The descriptor of a connected TCP socket whose own buffers are empty, for an exchange on it
// without the socket's notifier round trips; -1 when the socket's own path must be taken.
int directDescriptor(QAbstractSocket* socket)
{
    if (socket->socketType() != QAbstractSocket::TcpSocket ||
        socket->state() != QAbstractSocket::ConnectedState || socket->bytesToWrite() > 0)
        return -1;
    return int(socket->socketDescriptor());
}

// Sends what the descriptor takes at once; the count sent, or -1.
qint64 sendDirect(int fd, const QByteArray& data)
{
    ssize_t sent = -1;
    do {
        sent = ::send(fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

enum class DirectRead
{
    Data,     // bytes were read
    TimedOut, // nothing came within the wait
    Other     // the end of the stream or an error: for the socket's own path to report
};

DirectRead receiveDirect(int fd, const QDeadlineTimer& deadline, QByteArray* out)
{
    pollfd entry{fd, POLLIN, 0};
    int ready = -1;
    for (;;) {
        // A signal ends the wait early: it goes on for what is left of the time, not afresh.
        ready = ::poll(&entry, 1, int(deadline.remainingTime()));
        if (ready >= 0 || errno != EINTR)
            break;
        if (deadline.hasExpired()) {
            ready = 0;
            break;
        }
    }
    if (ready == 0)
        return DirectRead::TimedOut;
    if (ready < 0 || !(entry.revents & POLLIN) || (entry.revents & (POLLERR | POLLNVAL)))
        return DirectRead::Other;
    // What is there, within bounds: a peer that keeps sending cannot hold the reader here.
    char buffer[4096];
    while (out->size() < NetworkHelper::maxReceiveBytes) {
        ssize_t got = -1;
        do {
            got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got > 0)
            out->append(buffer, int(got));
        if (got < qint64(sizeof buffer) || deadline.hasExpired())
            break;
    }
    return out->isEmpty() ? DirectRead::Other : DirectRead::Data;
}
#endif
} // namespace

NetworkInterfaceDescriptor NetworkInterfaceDescriptor::fromInterface(const QNetworkInterface& networkInterface)
{
    NetworkInterfaceDescriptor d;
    d.name = networkInterface.name();
    d.index = networkInterface.index();
    d.valid = networkInterface.isValid();
    d.flags = networkInterface.flags();
    d.hardwareAddress = networkInterface.hardwareAddress();
    d.addressEntries = networkInterface.addressEntries();
    return d;
}

bool NetworkHelper::isUsableInterface(const NetworkInterfaceDescriptor& networkInterface,
                                      const StringFilter& interfaces)
{
    const QNetworkInterface::InterfaceFlags required =
        QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::CanBroadcast;
    return networkInterface.valid && isEnabled(interfaces, networkInterface.name)
        && (networkInterface.flags & required) == required && !networkInterface.hardwareAddress.isEmpty()
        && hasIPv4(networkInterface.addressEntries);
}

QList<NetworkInterfaceDescriptor> NetworkHelper::systemInterfaces()
{
    QList<NetworkInterfaceDescriptor> all;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& networkInterface : interfaces)
        all.append(NetworkInterfaceDescriptor::fromInterface(networkInterface));
    return all;
}

QList<QNetworkInterface> NetworkHelper::networkInterfaces(const StringFilter& interfaces)
{
    QList<QNetworkInterface> usable;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& networkInterface : all) {
        if (isUsableInterface(NetworkInterfaceDescriptor::fromInterface(networkInterface), interfaces))
            usable.append(networkInterface);
    }
    return usable;
}

QList<InterfaceAddressEntry> NetworkHelper::addressEntries(const QList<NetworkInterfaceDescriptor>& all,
                                                           const StringFilter& interfaces)
{
    QList<InterfaceAddressEntry> entries;
    for (const NetworkInterfaceDescriptor& networkInterface : all) {
        if (!isUsableInterface(networkInterface, interfaces))
            continue;
        for (const QNetworkAddressEntry& entry : networkInterface.addressEntries) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            entries.append({entry, networkInterface.hardwareAddress, networkInterface.index, networkInterface.name});
        }
    }
    return entries;
}

QList<InterfaceAddressEntry> NetworkHelper::addressEntries(const StringFilter& interfaces)
{
    return addressEntries(systemInterfaces(), interfaces);
}

QList<InterfaceAddressEntry> NetworkHelper::filteredAddressEntries(const QList<NetworkInterfaceDescriptor>& all,
                                                                   const StringFilter& hardwareAddresses,
                                                                   const StringFilter& interfaces)
{
    QList<InterfaceAddressEntry> entries = addressEntries(all, interfaces);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const InterfaceAddressEntry& e) {
                                     return !isEnabled(hardwareAddresses, e.hardwareAddress);
                                 }),
                  entries.end());
    return entries;
}

QList<InterfaceAddressEntry> NetworkHelper::filteredAddressEntries(const StringFilter& hardwareAddresses,
                                                                   const StringFilter& interfaces)
{
    return filteredAddressEntries(systemInterfaces(), hardwareAddresses, interfaces);
}

bool NetworkHelper::isValidMacAddress(const QString& text)
{
    // Six groups of two hexadecimal characters, joined by one separator used throughout (a colon,
    // a hyphen) or by none.
    static const QRegularExpression pattern(
        QStringLiteral("\\A[0-9A-Fa-f]{2}(?:([:-]?)[0-9A-Fa-f]{2}(?:\\1[0-9A-Fa-f]{2}){4})\\z"));
    return pattern.match(text).hasMatch();
}

QByteArray NetworkHelper::receivePacket(QAbstractSocket* socket, bool* error, int retries)
{
    return receivePacketWithin(socket, error, qint64(qMax(retries, 0) + 1) * ioTimeoutMs);
}

QByteArray NetworkHelper::receivePacketWithin(QAbstractSocket* socket, bool* error, qint64 timeoutMs)
{
    if (!socket || !socket->isOpen()) {
        setError(error, true);
        return {};
    }
    QElapsedTimer clock;
    clock.start();
    // Bytes already buffered are an answer; waiting would only wait for more.
    while (socket->bytesAvailable() <= 0) {
        const qint64 remainingMs = timeoutMs - clock.elapsed();
        if (remainingMs <= 0) {
            setError(error, true);
            return {};
        }
        const qint64 waitMs = qMin<qint64>(remainingMs, ioTimeoutMs);
        if (waitMs < ioTimeoutMs)
            qCDebug(lcNetworkHelper) << "Last wait for data within the time, ms:" << waitMs;
#ifdef Q_OS_UNIX
        // Straight from the descriptor while all goes well; a closed or failed connection is left
        // to the socket, which reports it.
        const int fd = directDescriptor(socket);
        if (fd >= 0) {
            QByteArray data;
            const DirectRead result = receiveDirect(fd, QDeadlineTimer(waitMs), &data);
            if (result == DirectRead::Data) {
                setError(error, false);
                return data;
            }
            if (result == DirectRead::TimedOut) {
                qCDebug(lcNetworkHelper) << "Retry Reading data, ms left:" << timeoutMs - clock.elapsed();
                continue;
            }
        }
#endif
        if (socket->waitForReadyRead(int(waitMs)))
            continue;
        if (socket->error() != QAbstractSocket::SocketTimeoutError) {
            setError(error, true);
            return {};
        }
        qCDebug(lcNetworkHelper) << "Retry Reading data, ms left:" << timeoutMs - clock.elapsed();
    }
    setError(error, false);
    return socket->read(maxReceiveBytes);
}

void NetworkHelper::sendPacket(QAbstractSocket* socket, const QByteArray& data, bool* error)
{
    // A socket that has left the connected state still takes writes, and drops them.
    if (!socket || !socket->isWritable() || socket->state() != QAbstractSocket::ConnectedState) {
        setError(error, true);
        return;
    }
#ifdef Q_OS_UNIX
    // Straight to the descriptor when it takes it all at once; else, and on any failure, through
    // the socket, which reports it.
    const int fd = directDescriptor(socket);
    if (fd >= 0) {
        const qint64 sent = sendDirect(fd, data);
        if (sent == data.size()) {
            setError(error, false);
            return;
        }
        if (sent > 0) {
            const QByteArray rest = data.mid(int(sent));
            if (socket->write(rest) != rest.size() || socket->state() != QAbstractSocket::ConnectedState) {
                setError(error, true);
                return;
            }
            setError(error, !socket->waitForBytesWritten(ioTimeoutMs));
            return;
        }
    }
#endif
    if (socket->write(data) != data.size() || socket->state() != QAbstractSocket::ConnectedState) {
        setError(error, true);
        return;
    }
    setError(error, !socket->waitForBytesWritten(ioTimeoutMs));
}

void NetworkHelper::discardPendingData(QIODevice* device)
{
    // A socket's own buffer holds all it has read: an empty one leaves nothing to discard.
    const auto* socket = qobject_cast<QAbstractSocket*>(device);
    if (socket && socket->bytesAvailable() <= 0)
        return;
    if (device && device->isOpen())
        device->readAll();
}

quint32 NetworkHelper::toUInt32(quint16 low, quint16 high)
{
    return (quint32(high) << 16) | low;
}
