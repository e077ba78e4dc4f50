// Feeds one local-socket connection's bytes to the simulator's URL inbox reader, and the same bytes
// as a datagram to its discovery side: the hardware-address cut of requests and both reply parsers.
#include <cstddef>
#include <cstdint>

#include <QBuffer>
#include <QByteArray>
#include <QLoggingCategory>
#include <QUrl>

#include "enets/enetspeerworker.h"
#include "helpers/networkhelper.h"
#include "other/urllistenerpeer_p.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The reply parsers log every malformed datagram; that is not what is looked for here.
    QLoggingCategory::setFilterRules(QStringLiteral("enets=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QUrl url;
    UrlListenerPeerPrivate::readMessage(&buffer, &url);
    EnetsPeerWorker::requestedHardwareAddress(bytes);

    // A reply that is reported names a hardware address.
    const auto discover = EnetsPeerWorker::discoverResponse(bytes);
    if (discover && !NetworkHelper::isValidMacAddress(discover->hardwareAddress))
        __builtin_trap();
    const auto get = EnetsPeerWorker::getResponse(bytes);
    if (get && !NetworkHelper::isValidMacAddress(get->hardwareAddress))
        __builtin_trap();
    return 0;
}
