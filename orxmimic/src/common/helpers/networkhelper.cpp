#include "helpers/networkhelper.h"

#include <algorithm>

#include <QAbstractSocket>
#include <QHostInfo>
#include <QNetworkAddressEntry>
#include <QRegularExpression>

#include "helpers/mimiclogging.h"
#include "helpers/systemhelper.h"
#include "other/unifiedstorage.h"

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
    const QNetworkInterface::InterfaceFlags required =
        QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::CanBroadcast;
    QList<QNetworkInterface> usable;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& networkInterface : all) {
        if (!networkInterface.isValid() || (networkInterface.flags() & required) != required ||
            networkInterface.hardwareAddress().isEmpty())
            continue;
        const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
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
            if (isIPv4(entry))
                pairs.append({entry, networkInterface.hardwareAddress(), networkInterface.index()});
        }
    }
    return pairs;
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
    if (socket->state() == QAbstractSocket::UnconnectedState || socket->waitForBytesWritten(writeTimeoutMs)) {
        setError(error, false);
        return;
    }
    qCInfo(lcNetworkHelper) << "Write timeout.";
    setError(error, true);
}

QByteArray NetworkHelper::receivePacket(QAbstractSocket* socket, bool* error)
{
    if (!socket || !socket->isReadable()) {
        qCWarning(lcNetworkHelper) << "Socket is not readable.";
        setError(error, true);
        return {};
    }
    // Bytes already buffered are what arrived; waiting would only wait for more.
    if (socket->bytesAvailable() <= 0 && !socket->waitForReadyRead(readTimeoutMs)) {
        qCInfo(lcNetworkHelper) << "Read timeout.";
        setError(error, true);
        return {};
    }
    const QByteArray data = socket->readAll();
    qCDebug(lcNetworkHelper).noquote() << SystemHelper::toHexString(data);
    setError(error, false);
    return data;
}

quint32 NetworkHelper::toUInt32(quint16 low, quint16 high)
{
    return (quint32(high) << 16) | low;
}

bool NetworkHelper::isValidMacAddress(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A[0-9A-Fa-f]{2}([:-]?)[0-9A-Fa-f]{2}(\\1[0-9A-Fa-f]{2}){4}\\z"));
    return pattern.match(text).hasMatch();
}

bool NetworkHelper::isPlaceholderMacAddress(const QString& text)
{
    return isValidMacAddress(text) && (text.startsWith(QLatin1String("00:00:5e:00:53:")) ||
                                       text.startsWith(QLatin1String("00:00:00:00:")));
}

QNetworkProxy NetworkHelper::proxySettings()
{
    QNetworkProxy proxy;
    UnifiedStorage* storage = UnifiedStorage::instance();
    const auto setting = [storage](const char* name) {
        return storage->restore(QStringLiteral("/settings/server/proxy-") + QLatin1String(name), QVariant())
            .toString();
    };
    const QString hostName = setting("hostname");
    if (hostName.isEmpty())
        return proxy;
    proxy.setType(QNetworkProxy::HttpProxy);
    proxy.setHostName(hostName);
    proxy.setPort(setting("port").toUShort());
    proxy.setUser(setting("username"));
    proxy.setPassword(setting("password"));
    return proxy;
}

bool NetworkHelper::isLocalAddress(const QString& address)
{
    const QHostAddress wanted(address);
    const QList<QHostAddress> own = QNetworkInterface::allAddresses();
    return !wanted.isNull() && own.contains(wanted);
}

bool NetworkHelper::isLocalHost(const QString& hostName)
{
    if (hostName.isEmpty())
        return true;
    const QList<QHostAddress> addresses = QHostInfo::fromName(hostName).addresses();
    return std::any_of(addresses.cbegin(), addresses.cend(),
                       [](const QHostAddress& address) { return isLocalAddress(address.toString()); });
}

bool NetworkHelper::resolveHost(const QString& hostName, QHostAddress* address)
{
    const QHostInfo info = QHostInfo::fromName(hostName);
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
        return false;
    if (address)
        *address = info.addresses().constFirst();
    return true;
}

QRegExp NetworkHelper::ipAddressRegExp()
{
    return QRegExp(
        QStringLiteral(
            "^(([01]?[0-9]{1,2}|2[0-4][0-9]|25[0-5])\\.){3}([01]?[0-9]{1,2}|2[0-4][0-9]|25[0-4])$"),
        Qt::CaseSensitive, QRegExp::RegExp);
}

bool NetworkHelper::isValidIpAddress(const QString& text)
{
    return ipAddressRegExp().exactMatch(text);
}

QRegExp NetworkHelper::netmaskRegExp()
{
    return QRegExp(QStringLiteral("^(((255\\.){3}(255|254|252|248|240|224|192|128|0+))|"
                                  "((255\\.){2}(255|254|252|248|240|224|192|128|0+)\\.0)|"
                                  "((255\\.)(255|254|252|248|240|224|192|128|0+)(\\.0+){2})|"
                                  "((255|254|252|248|240|224|192|128|0+)(\\.0+){3}))$"),
                   Qt::CaseSensitive, QRegExp::RegExp);
}

bool NetworkHelper::isValidNetmask(const QString& text)
{
    if (text.size() > 15)
        return false;
    const QStringList parts = text.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    int previous = 255;
    for (const QString& part : parts) {
        const bool digits = std::all_of(part.cbegin(), part.cend(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        });
        bool ok = false;
        const int value = part.toInt(&ok, 10);
        if (!digits || !ok || value > 255)
            return false;
        if (previous != 255 && value != 0)
            return false;
        // A part below 255 is a run of leading one bits: its complement plus one is a power of two.
        const int zeros = 255 - value;
        if ((zeros & (zeros + 1)) != 0)
            return false;
        previous = value;
    }
    return parts.size() == 4;
}
