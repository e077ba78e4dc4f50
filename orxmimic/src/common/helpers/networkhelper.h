#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkInterface>

#include "helpers/interfaceaddressentry.h"

class QAbstractSocket;

// The simulator's network functions: usable interfaces, writing a reply with a bounded wait.
class NetworkHelper
{
public:
    // Longest wait for written bytes to leave.
    static constexpr int writeTimeoutMs = 2000;

    // Valid interfaces that are up, running and can broadcast, with a hardware address and an
    // IPv4 address.
    static QList<QNetworkInterface> networkInterfaces();
    // Every IPv4 address of every usable interface, in the interfaces' order.
    static QList<InterfaceAddressEntry> addressEntries();

    // Six groups of two hexadecimal characters (each run of one or two digits or one or two
    // letters a-f), each followed by a colon or by any number of hyphens.
    static bool isValidMacAddress(const QString& text);

    // Writes the data and waits up to writeTimeoutMs for it to leave; error (when given) tells
    // whether that failed.
    static void sendPacket(QAbstractSocket* socket, const QByteArray& data, bool* error = nullptr);

    // high << 16 | low
    static quint32 toUInt32(quint16 low, quint16 high);
};
