// Discovery answers as they arrive from the network: the parsers of both answer kinds and the
// checks and fallbacks that run on what they return.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QString>

#include "enets/enetsprotocol.h"
#include "helpers/networkhelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char*>(data), int(size));

    const EnetsProtocol::DiscoverAnswer discover = EnetsProtocol::parseDiscoverAnswer(datagram);
    if (discover.status == EnetsProtocol::ParseStatus::Ok &&
        !NetworkHelper::isValidMacAddress(discover.hardwareAddress))
        __builtin_trap();
    EnetsProtocol::printable(discover.text);
    EnetsProtocol::isUsableDeviceAddress(discover.ipAddress);

    EnetsProtocol::GetAnswer get = EnetsProtocol::parseGetAnswer(datagram);
    EnetsProtocol::printable(get.text);
    get.information.toString();
    EnetsProtocol::applyDeviceIdFallback(get.information, QString::fromUtf8(datagram));

    // What a device sent may come back in a request: it must be refused or be safe.
    const QString text = QString::fromUtf8(datagram);
    NetworkHelper::isValidMacAddress(text);
    EnetsProtocol::isSafeRequest(text, {{text, text}});
    return 0;
}
