#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include "enets/enetsinformation.h"
#include "helpers/interfaceaddressentry.h"
#include "helpers/stringtypes.h"

// The datagrams of the discovery protocol: requests built and answers parsed without sockets.
class EnetsProtocol
{
public:
    static constexpr quint16 defaultRequestPort = 45123;
    static constexpr quint16 defaultResponsePort = 45124;

    static QByteArray discoverRequest(const QString& identity);
    static QByteArray getRequest(const QString& hardwareAddress);
    static QByteArray putRequest(const QString& hardwareAddress, const QString& key, const QString& value);
    static QByteArray putRequest(const QString& hardwareAddress, const StringMap& properties);
    static QByteArray applyRequest(const QString& hardwareAddress, const QString& key, const QString& value);
    static QByteArray applyRequest(const QString& hardwareAddress, const StringMap& properties);
    // Each entry as key=value in ascending key order, separated by line feeds.
    static QString joinProperties(const StringMap& properties);
    // Whether a get, put or apply request says only what its arguments mean: a valid hardware
    // address, keys without "=" or line feeds and values without line feeds, which would start
    // further pairs on the device.
    static bool isSafeRequest(const QString& hardwareAddress, const StringMap& properties = StringMap());

    enum class ParseStatus
    {
        Ok,
        TooFewPieces,           // a discover answer without its network address
        UnknownLayout,          // the address part does not split into two
        InvalidHardwareAddress, // also a get answer too short to hold one
        NoAddress,              // a discover answer that reports 0.0.0.0
        InvalidAddress          // a get answer whose "addr1" is not an IPv4 unicast address
    };

    struct DiscoverAnswer
    {
        ParseStatus status = ParseStatus::TooFewPieces;
        QString text;
        QString hardwareAddress; // lower case
        QString ipAddress;
    };

    struct GetAnswer
    {
        ParseStatus status = ParseStatus::InvalidHardwareAddress;
        QString text;
        EnetsInformation information;
    };

    // A datagram whose first byte is "d".
    static DiscoverAnswer parseDiscoverAnswer(const QByteArray& datagram);
    // A datagram whose first byte is "g".
    static GetAnswer parseGetAnswer(const QByteArray& datagram);
    // Name, reference and serial number taken from "deviceid" where the answer left them empty.
    // A device id longer than maxDeviceIdSearchLength is not searched and becomes the reference.
    static void applyDeviceIdFallback(EnetsInformation& information, const QString& deviceId);
    static constexpr int maxDeviceIdSearchLength = 256;

    // A dotted-decimal IPv4 unicast address (loopback included).
    static bool isUsableDeviceAddress(const QString& text);

    // Whether an answer came over the local link: sent to a broadcast address, or from a local
    // address or from an address inside the subnet of a usable interface.
    static bool isLocalLinkSender(const QHostAddress& sender, const QHostAddress& destination,
                                  const QList<InterfaceAddressEntry>& usable,
                                  const QList<QHostAddress>& localAddresses,
                                  const QHostAddress& broadcastAddress);

    // Control characters escaped, for log lines carrying device texts.
    static QString printable(const QString& text);
};
