#include "helpers/networkhelper.h"

#include <QAbstractSocket>
#include <QIODevice>
#include <QLoggingCategory>
#include <QRegExp>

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
    // Six groups of two digit-or-letter runs, each followed by a colon or by hyphens (or nothing).
    QRegExp pattern(QStringLiteral("((?:(\\d{1,2}|[a-fA-F]{1,2}){2})(?::|-*)){6}"), Qt::CaseSensitive,
                    QRegExp::RegExp);
    return pattern.exactMatch(text);
}

QByteArray NetworkHelper::receivePacket(QAbstractSocket* socket, bool* error, int retries)
{
    if (!socket || !socket->isOpen()) {
        setError(error, true);
        return {};
    }
    // Bytes already buffered are an answer; waiting would only wait for more.
    while (socket->bytesAvailable() <= 0 && !socket->waitForReadyRead(ioTimeoutMs)) {
        qCDebug(lcNetworkHelper) << "Retry Reading data count: " << retries;
        if (socket->error() != QAbstractSocket::SocketTimeoutError || retries <= 0) {
            setError(error, true);
            return {};
        }
        --retries;
    }
    setError(error, false);
    return socket->readAll();
}

void NetworkHelper::sendPacket(QAbstractSocket* socket, const QByteArray& data, bool* error)
{
    if (!socket || !socket->isWritable()) {
        setError(error, true);
        return;
    }
    socket->write(data);
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        setError(error, false);
        return;
    }
    setError(error, !socket->waitForBytesWritten(ioTimeoutMs));
}

void NetworkHelper::discardPendingData(QIODevice* device)
{
    if (device && device->isOpen())
        device->readAll();
}

quint32 NetworkHelper::toUInt32(quint16 low, quint16 high)
{
    return (quint32(high) << 16) | low;
}
