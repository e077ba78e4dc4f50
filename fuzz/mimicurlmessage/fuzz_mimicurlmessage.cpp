// Feeds one local-socket connection's bytes to the simulator's URL inbox reader and the request
// datagrams' hardware-address cut of its discovery side.
#include <cstddef>
#include <cstdint>

#include <QBuffer>
#include <QByteArray>
#include <QUrl>

#include "enets/enetspeerworker.h"
#include "other/urllistenerpeer_p.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QUrl url;
    UrlListenerPeerPrivate::readMessage(&buffer, &url);
    EnetsPeerWorker::requestedHardwareAddress(bytes);
    return 0;
}
