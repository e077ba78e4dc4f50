/*
 * Finds the interfaces and IPv4 addresses the simulator may use, and writes bytes to a socket with
 * a bounded wait. networkInterfaces filters the system's list, addressEntries turns that list into
 * one entry per IPv4 address, and sendPacket logs each packet as hex before writing it.
 */
#include "helpers/networkhelper.h"

#include <algorithm>

#include <QAbstractSocket>
#include <QNetworkAddressEntry>
#include <QRegExp>

#include "helpers/mimiclogging.h"
#include "helpers/systemhelper.h"

namespace {
bool isIPv4(const QNetworkAddressEntry& entry)
{
    return entry.ip().protocol() == QAbstractSocket::IPv4Protocol;
}

void setError(bool* error, bool value)
{
    if (error)
        *error = value;
}
} // namespace

QList<QNetworkInterface> NetworkHelper::networkInterfaces()
{
    // All three flags must be set: the masked value is compared with the whole set, so an
    // interface with only two of them is skipped.
    const QNetworkInterface::InterfaceFlags required =
        QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::CanBroadcast;
    QList<QNetworkInterface> usable;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& networkInterface : all) {
        if (!networkInterface.isValid() || (networkInterface.flags() & required) != required ||
            networkInterface.hardwareAddress().isEmpty())
            continue;
        const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
        // An interface with only IPv6 addresses is dropped here, so addressEntries never sees an
        // interface without an IPv4 entry.
        if (std::any_of(entries.cbegin(), entries.cend(), isIPv4))
            usable.append(networkInterface);
    }
    return usable;
}

QList<InterfaceAddressEntry> NetworkHelper::addressEntries()
{
    QList<InterfaceAddressEntry> pairs;
    const QList<QNetworkInterface> interfaces = networkInterfaces();
    for (const QNetworkInterface& networkInterface : interfaces) {
        const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            // Each IPv4 address becomes its own entry, so an interface with two IPv4 addresses
            // yields two entries that share its hardware address and index.
            if (isIPv4(entry))
                pairs.append({entry, networkInterface.hardwareAddress(), networkInterface.index()});
        }
    }
    return pairs;
}

bool NetworkHelper::isValidMacAddress(const QString& text)
{
    // One per call: QRegExp keeps the state of its last match.
    QRegExp expression(QStringLiteral("((?:(\\d{1,2}|[a-fA-F]{1,2}){2})(?::|-*)){6}"));
    return expression.exactMatch(text);
}

void NetworkHelper::sendPacket(QAbstractSocket* socket, const QByteArray& data, bool* error)
{
    qCDebug(lcNetworkHelper).noquote() << SystemHelper::toHexString(data);
    if (!socket || !socket->isWritable()) {
        qCWarning(lcNetworkHelper) << "Socket is not writable.";
        setError(error, true);
        return;
    }
    socket->write(data);
    // An unconnected socket is not waited on and counts as written; otherwise a wait that runs out
    // sets the error.
    if (socket->state() == QAbstractSocket::UnconnectedState || socket->waitForBytesWritten(writeTimeoutMs)) {
        setError(error, false);
        return;
    }
    qCInfo(lcNetworkHelper) << "Write timeout.";
    setError(error, true);
}

quint32 NetworkHelper::toUInt32(quint16 low, quint16 high)
{
    // Example: low 0x0001 and high 0x0002 give 0x00020001.
    return (quint32(high) << 16) | low;
}
