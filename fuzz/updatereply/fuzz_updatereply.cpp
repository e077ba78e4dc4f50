#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include "downloader.h"
#include "updatechecker.h"

// The update service's reply, and the file name taken from the setup URL it names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));
    const UpdateChecker::Reply reply = UpdateChecker::parseReply(body);
    const QString name = Downloader::fileNameFor(reply.valid ? reply.url : QString::fromUtf8(body));
    if (name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')))
        __builtin_trap();
    return 0;
}
