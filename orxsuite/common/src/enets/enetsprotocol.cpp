/*
 * Builds the text requests of a device discovery protocol and parses its "d" and "g" answers into
 * structs that carry a status, all without sockets or state. Each request is a letter, a hardware
 * address and, for put and apply, key=value pairs joined by line feeds; isSafeRequest checks those
 * arguments beforehand. A discover answer is split on tabs into a hardware and an IP address. A
 * get answer has its hardware address at a fixed position and key=value lines after it, which fill
 * an EnetsInformation, with applyDeviceIdFallback filling gaps and isUsableDeviceAddress vetting
 * the address. isLocalLinkSender and printable help callers filter and log answers.
 */
#include "enets/enetsprotocol.h"

#include <QRegExp>
#include <QStringList>

#include "helpers/networkhelper.h"

namespace {
// Hardware address of a get answer: the 17 characters that end at the 19th.
constexpr int getHeadLength = 19;
constexpr int hardwareAddressLength = 17;

// The multi-argument arg substitutes every placeholder in one pass, so a "%1" typed inside an
// address, key or value is sent as it is rather than replaced again.
QByteArray request(const QString& format, const QString& a, const QString& b)
{
    return format.arg(a, b).toUtf8();
}

QByteArray request(const QString& format, const QString& a, const QString& b, const QString& c)
{
    return format.arg(a, b, c).toUtf8();
}

// The result tells whether the address has an IPv4 form, which is then written to value; the
// caller compares that number.
bool ipv4Of(const QHostAddress& address, quint32* value)
{
    bool ok = false;
    *value = address.toIPv4Address(&ok);
    return ok;
}
} // namespace

QByteArray EnetsProtocol::discoverRequest(const QString& identity)
{
    return QStringLiteral("D %1").arg(identity).toUtf8();
}

QByteArray EnetsProtocol::getRequest(const QString& hardwareAddress)
{
    return QStringLiteral("G %1").arg(hardwareAddress).toUtf8();
}

QByteArray EnetsProtocol::putRequest(const QString& hardwareAddress, const QString& key, const QString& value)
{
    return request(QStringLiteral("P %1 %2=%3"), hardwareAddress, key, value);
}

// An empty map leaves the request ending in the space after the address.
QByteArray EnetsProtocol::putRequest(const QString& hardwareAddress, const StringMap& properties)
{
    return request(QStringLiteral("P %1 %2"), hardwareAddress, joinProperties(properties));
}

QByteArray EnetsProtocol::applyRequest(const QString& hardwareAddress, const QString& key,
                                       const QString& value)
{
    return request(QStringLiteral("A %1 %2=%3"), hardwareAddress, key, value);
}

QByteArray EnetsProtocol::applyRequest(const QString& hardwareAddress, const StringMap& properties)
{
    return request(QStringLiteral("A %1 %2"), hardwareAddress, joinProperties(properties));
}

QString EnetsProtocol::joinProperties(const StringMap& properties)
{
    QStringList lines;
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it)
        lines.append(it.key() + QLatin1Char('=') + it.value());
    return lines.join(QLatin1Char('\n'));
}

bool EnetsProtocol::isSafeRequest(const QString& hardwareAddress, const StringMap& properties)
{
    if (!NetworkHelper::isValidMacAddress(hardwareAddress))
        return false;
    // An empty map passes once the hardware address is valid.
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
        if (it.key().contains(QLatin1Char('=')) || it.key().contains(QLatin1Char('\n')) ||
            it.value().contains(QLatin1Char('\n')))
            return false;
    }
    return true;
}

EnetsProtocol::DiscoverAnswer EnetsProtocol::parseDiscoverAnswer(const QByteArray& datagram)
{
    DiscoverAnswer answer;
    answer.text = QString::fromUtf8(datagram);
    const QStringList pieces = answer.text.split(QLatin1Char('\t'), Qt::SkipEmptyParts);
    if (pieces.isEmpty()) {
        answer.status = ParseStatus::TooFewPieces;
        return answer;
    }

    const QString addressPart = pieces.first().mid(2);
    if (addressPart.contains(QLatin1Char(' '))) {
        // "d hw ip\tname\tdescription": the address part carries both addresses, so a device
        // without name and description is still understood.
        const QStringList addresses = addressPart.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A third word in the address part gives UnknownLayout rather than a guess.
        if (addresses.size() != 2) {
            answer.status = ParseStatus::UnknownLayout;
            return answer;
        }
        answer.hardwareAddress = addresses.at(0);
        answer.ipAddress = addresses.at(1);
    } else {
        // One field and no space means the IP is absent.
        if (pieces.size() < 2) {
            answer.status = ParseStatus::TooFewPieces;
            return answer;
        }
        answer.hardwareAddress = addressPart;
        answer.ipAddress = pieces.at(1);
    }

    if (!NetworkHelper::isValidMacAddress(answer.hardwareAddress)) {
        answer.status = ParseStatus::InvalidHardwareAddress;
        return answer;
    }
    // Lowered only after validation, so equal addresses compare equal whatever case the device
    // used.
    answer.hardwareAddress = answer.hardwareAddress.toLower();
    // NoAddress still returns the hardware address filled in.
    answer.status = answer.ipAddress == QLatin1String("0.0.0.0") ? ParseStatus::NoAddress : ParseStatus::Ok;
    return answer;
}

EnetsProtocol::GetAnswer EnetsProtocol::parseGetAnswer(const QByteArray& datagram)
{
    GetAnswer answer;
    answer.text = QString::fromUtf8(datagram);
    // For "g 00:11:22:33:44:55\n..." this takes characters 2 to 18. A datagram shorter than 19
    // characters yields fewer than 17 and fails the size test.
    const QString hardwareAddress = answer.text.left(getHeadLength).right(hardwareAddressLength).toLower();
    // Stored before validation, so a failed answer still shows what stood at that position.
    answer.information.hardwareAddress = hardwareAddress;
    if (hardwareAddress.size() != hardwareAddressLength ||
        !NetworkHelper::isValidMacAddress(hardwareAddress)) {
        answer.status = ParseStatus::InvalidHardwareAddress;
        return answer;
    }

    EnetsInformation& info = answer.information;
    // Each non-empty line after the head is trimmed and split at "=". "key=" is kept with an empty
    // value, while "a=b=c" (three pieces) and a line without "=" are skipped.
    const QStringList lines = answer.text.mid(getHeadLength).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QStringList pair = line.trimmed().split(QLatin1Char('='), Qt::KeepEmptyParts);
        if (pair.size() == 2)
            info.additionalValues.insert(pair.at(0), pair.at(1));
    }

    // No "addr1" (or an empty one) leaves the address as it is; anything else must be one.
    info.ipAddress = info.value(QStringLiteral("addr1"));
    info.name = info.value(QStringLiteral("REF_Name"));
    info.ref = info.value(QStringLiteral("REF"));
    info.sn = info.value(QStringLiteral("DEV_SN"));
    // DEV_SN wins; PCB_SN is used only when DEV_SN yields nothing.
    if (info.sn.isEmpty())
        info.sn = info.value(QStringLiteral("PCB_SN"));
    info.description = info.value(QStringLiteral("location"));
    // The fallback fills only fields still empty, so values the answer named are kept.
    if (info.name.isEmpty() || info.ref.isEmpty() || info.sn.isEmpty())
        applyDeviceIdFallback(info, info.value(QStringLiteral("deviceid")));

    answer.status = ParseStatus::Ok;
    // An absent or empty addr1 keeps status Ok; only a non-empty unusable one is cleared and
    // reported.
    if (!info.ipAddress.isEmpty() && !isUsableDeviceAddress(info.ipAddress)) {
        info.ipAddress.clear();
        answer.status = ParseStatus::InvalidAddress;
    }
    return answer;
}

void EnetsProtocol::applyDeviceIdFallback(EnetsInformation& information, const QString& deviceId)
{
    // The search below takes more than quadratic time in the text's length: a datagram-sized id
    // would hold the discovery thread for minutes.
    if (deviceId.size() > maxDeviceIdSearchLength) {
        // Unlike the match path, this replaces any reference the answer already gave: a
        // 300-character id becomes the reference whole.
        information.ref = deviceId;
        return;
    }
    // QRegularExpression rejects this pattern; QRegExp reads it as the devices expect.
    QRegExp pattern(
        QStringLiteral("^(?:([\\w\\d +_]+) ([\\d-\\/]{4,}) ([\\d\\w]*))|(?:([\\w\\d +_]+) ([\\d-\\/]*))$"),
        Qt::CaseSensitive, QRegExp::RegExp);
    // No match also makes the whole id the reference, replacing an existing one.
    if (pattern.indexIn(deviceId, 0) < 0) {
        information.ref = deviceId;
        return;
    }

    QString name;
    QString ref;
    QString sn;
    // A non-empty first capture marks the first alternative, which supplies name, reference and
    // serial; otherwise captures 4 and 5 give name and reference and the serial stays empty.
    if (!pattern.cap(1).isEmpty()) {
        name = pattern.cap(1);
        ref = pattern.cap(2);
        sn = pattern.cap(3);
    } else {
        name = pattern.cap(4);
        ref = pattern.cap(5);
    }
    // Only empty fields are filled, so an empty capture never erases a value.
    if (information.name.isEmpty())
        information.name = name;
    if (information.ref.isEmpty())
        information.ref = ref;
    if (information.sn.isEmpty())
        information.sn = sn;
}

bool EnetsProtocol::isUsableDeviceAddress(const QString& text)
{
    // Not shared: matching writes into the QRegExp, and peers parse on threads of their own.
    const QRegExp dotted(QStringLiteral("\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}"));
    // Requires exactly four dot-separated groups of one to three digits before Qt parses it; the
    // range of each group is left to setAddress.
    if (!dotted.exactMatch(text))
        return false;
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    const quint32 value = address.toIPv4Address();
    const bool unspecified = value == 0;
    const bool broadcast = value == 0xffffffffu;
    const bool multicast = (value & 0xf0000000u) == 0xe0000000u;
    return !unspecified && !broadcast && !multicast;
}

bool EnetsProtocol::isLocalLinkSender(const QHostAddress& sender, const QHostAddress& destination,
                                      const QList<InterfaceAddressEntry>& usable,
                                      const QList<QHostAddress>& localAddresses,
                                      const QHostAddress& broadcastAddress)
{
    quint32 to = 0;
    if (ipv4Of(destination, &to)) {
        quint32 setting = 0;
        // A broadcastAddress without an IPv4 form fails ipv4Of and is not compared.
        if (to == 0xffffffffu || (ipv4Of(broadcastAddress, &setting) && to == setting))
            return true;
        for (const InterfaceAddressEntry& e : usable) {
            quint32 broadcast = 0;
            if (ipv4Of(e.entry.broadcast(), &broadcast) && broadcast == to)
                return true;
        }
    }

    quint32 from = 0;
    // A sender without an IPv4 form is never local here.
    if (!ipv4Of(sender, &from))
        return false;
    const QHostAddress from4(from);
    if (from4.isLoopback())
        return true;
    for (const QHostAddress& local : localAddresses) {
        quint32 value = 0;
        if (ipv4Of(local, &value) && value == from)
            return true;
    }
    for (const InterfaceAddressEntry& e : usable) {
        // A prefix length of 0 is skipped because a /0 subnet would contain every address.
        if (e.entry.prefixLength() > 0 && from4.isInSubnet(e.entry.ip(), e.entry.prefixLength()))
            return true;
    }
    return false;
}

QString EnetsProtocol::printable(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // Other_Control is Unicode category Cc (U+0000 to U+001F and U+007F to U+009F), so two hex
        // digits suffice: ESC becomes "\x1b". Format and non-ASCII characters pass unchanged.
        if (c.category() != QChar::Other_Control) {
            out.append(c);
        } else if (c == QLatin1Char('\n')) {
            out.append(QLatin1String("\\n"));
        } else if (c == QLatin1Char('\r')) {
            out.append(QLatin1String("\\r"));
        } else if (c == QLatin1Char('\t')) {
            out.append(QLatin1String("\\t"));
        } else {
            out.append(QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0')));
        }
    }
    return out;
}
