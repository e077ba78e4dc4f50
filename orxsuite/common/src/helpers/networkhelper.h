#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkInterface>

#include "helpers/interfaceaddressentry.h"
#include "helpers/networkinterfacedescriptor.h"
#include "helpers/stringtypes.h"

class QAbstractSocket;
class QIODevice;

// Interfaces and addresses discovery may use, hardware-address checks, and blocking socket
// reads and writes with time-outs for the Modbus client.
class NetworkHelper
{
public:
    static QList<QNetworkInterface> networkInterfaces(const StringFilter& interfaces);
    static QList<InterfaceAddressEntry> addressEntries(const StringFilter& interfaces);
    static QList<InterfaceAddressEntry> filteredAddressEntries(const StringFilter& hardwareAddresses,
                                                               const StringFilter& interfaces);

    // The same selection over a given interface list (the system's, or one a test injects).
    static QList<NetworkInterfaceDescriptor> systemInterfaces();
    static bool isUsableInterface(const NetworkInterfaceDescriptor& networkInterface,
                                  const StringFilter& interfaces);
    static QList<InterfaceAddressEntry> addressEntries(const QList<NetworkInterfaceDescriptor>& all,
                                                       const StringFilter& interfaces);
    static QList<InterfaceAddressEntry> filteredAddressEntries(const QList<NetworkInterfaceDescriptor>& all,
                                                               const StringFilter& hardwareAddresses,
                                                               const StringFilter& interfaces);

    static bool isValidMacAddress(const QString& text);

    // Waits for readable data in up to retries + 1 waits of ioTimeoutMs and takes all that is readable.
    static QByteArray receivePacket(QAbstractSocket* socket, bool* error, int retries);
    // The same within timeoutMs in all: no wait runs past it.
    static QByteArray receivePacketWithin(QAbstractSocket* socket, bool* error, qint64 timeoutMs);
    // Fails when the socket is not connected, before or after the write, or the write does not finish
    // within ioTimeoutMs.
    static void sendPacket(QAbstractSocket* socket, const QByteArray& data, bool* error);
    static void discardPendingData(QIODevice* device);
    static quint32 toUInt32(quint16 low, quint16 high);

    // Wait of one receive attempt and of a send, in milliseconds.
    static constexpr int ioTimeoutMs = 2000;
    // Bytes one receive takes at most from what has arrived; the rest waits for the next.
    static constexpr int maxReceiveBytes = 64 * 1024;
};
