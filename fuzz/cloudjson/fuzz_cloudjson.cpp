// Cloud input that the programs parse: token payloads, token replies and the log forms of bodies.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QString>

#include "cloud/jsonwebtoken.h"
#include "helpers/logredaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const QString text = QString::fromUtf8(bytes);
    JsonWebToken(text).claim(QStringLiteral("rorg"));
    LogRedaction::jsonBody(bytes);
    LogRedaction::formBody(bytes);
    return 0;
}
