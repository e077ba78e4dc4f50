// SSDP datagrams as they arrive from anyone on the link: the parser and the client's cache.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QString>

#include "ssdpclientsocket.h"
#include "ssdpmessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Never started: it opens no socket and only keeps its cache.
    static SsdpClientSocket client(nullptr, 0, QStringLiteral("urn:velstrom-com:service:Orvex:1"), 0);

    const QByteArray datagram(reinterpret_cast<const char*>(data), int(size));
    const SsdpMessage message(nullptr, QString::fromUtf8(datagram), QStringLiteral("10.77.0.2"));
    if (message.isValid() && message.type() == SsdpMessage::Invalid)
        __builtin_trap();
    message.header(QStringLiteral("ST"));
    if (message.isValid())
        client.handleMessage(message);
    if (client.serviceCache().size() > SsdpClientSocket::maxCacheEntries)
        __builtin_trap();
    return 0;
}
