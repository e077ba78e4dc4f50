#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QRegExp>
#include <QString>

#include "helpers/interfaceaddressentry.h"

class QAbstractSocket;

// The simulator's network functions: usable interfaces, writing and reading with a bounded wait,
// and checks of address texts and host names.
class NetworkHelper
{
public:
    // Longest wait for written bytes to leave or for bytes to arrive.
    static constexpr int writeTimeoutMs = 2000;
    static constexpr int readTimeoutMs = 2000;

    // Valid interfaces that are up, running and can broadcast, with a hardware address and an
    // IPv4 address.
    static QList<QNetworkInterface> networkInterfaces();
    // Every IPv4 address of every usable interface, in the interfaces' order.
    static QList<InterfaceAddressEntry> addressEntries();

    // Six groups of two hexadecimal characters, joined by a colon or a hyphen throughout or by nothing.
    static bool isValidMacAddress(const QString& text);
    // A valid hardware address of the documentation range 00:00:5e:00:53:xx or one beginning 00:00:00:00:.
    static bool isPlaceholderMacAddress(const QString& text);

    // Writes the data and waits up to writeTimeoutMs for it to leave; error (when given) tells
    // whether that failed.
    static void sendPacket(QAbstractSocket* socket, const QByteArray& data, bool* error = nullptr);
    // The bytes already buffered, else those that arrive within readTimeoutMs; empty with error
    // (when given) set on failure.
    static QByteArray receivePacket(QAbstractSocket* socket, bool* error = nullptr);

    // high << 16 | low
    static quint32 toUInt32(quint16 low, quint16 high);

    // The HTTP proxy of the stored settings "/settings/server/proxy-*"; the default proxy when no
    // host name is stored.
    static QNetworkProxy proxySettings();

    // Whether the address is one of this machine's.
    static bool isLocalAddress(const QString& address);
    // Whether the name is empty or resolves to one of this machine's addresses. Blocks while it resolves.
    static bool isLocalHost(const QString& hostName);
    // The first address the name resolves to; false when it resolves to none. Blocks while it resolves.
    static bool resolveHost(const QString& hostName, QHostAddress* address);

    // A dotted IPv4 host address whose last part is at most 254.
    static QRegExp ipAddressRegExp();
    static bool isValidIpAddress(const QString& text);
    // A dotted IPv4 netmask.
    static QRegExp netmaskRegExp();
    // Four parts, each 255 up to the first that is not, which is a run of leading one bits; zeros after it.
    static bool isValidNetmask(const QString& text);
};
