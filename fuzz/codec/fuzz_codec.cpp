// Property values of the maker's dialect: decoding register pairs read from a device and encoding
// values that come from the cloud or a user.
//
// Input: one byte choosing the descriptor's letter, one choosing the value's type, then the value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <QByteArray>
#include <QString>
#include <QVariant>

#include "modbus/morvathpropertycodec.h"

namespace {
const char letters[] = "dxbpETtIMsfFCucz";

template <typename T> T take(const QByteArray& bytes)
{
    T value{};
    std::memcpy(&value, bytes.constData(), qMin(sizeof value, size_t(bytes.size())));
    return value;
}

QVariant valueOf(quint8 kind, const QByteArray& bytes)
{
    switch (kind % 8) {
    case 0:
        return QString::fromUtf8(bytes);
    case 1:
        return take<double>(bytes);
    case 2:
        return take<float>(bytes);
    case 3:
        return qlonglong(take<qint64>(bytes));
    case 4:
        return qulonglong(take<quint64>(bytes));
    case 5:
        return take<int>(bytes);
    case 6:
        return !bytes.isEmpty() && bytes.at(0) != 0;
    default:
        return QString::fromLatin1(bytes);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const QString meta =
        QString(QLatin1Char(letters[data[0] % (sizeof letters - 1)])) + QStringLiteral("wwww");
    const QByteArray bytes(reinterpret_cast<const char*>(data + 2), int(size - 2));

    quint32 v = 0;
    if (MorvathPropertyCodec::encode(meta, valueOf(data[1], bytes), &v)) {
        const QVariant decoded = MorvathPropertyCodec::decode(meta, quint16(v & 0xFFFF), quint16(v >> 16));
        // A value written reads back, and what is read encodes to the same registers.
        const QChar letter = meta.at(0);
        if (QStringLiteral("dpEtuIfFC").contains(letter)) {
            quint32 again = ~v;
            if (!decoded.isValid() || !MorvathPropertyCodec::encode(meta, decoded, &again) || again != v)
                __builtin_trap();
        }
    }

    const quint32 image = take<quint32>(bytes);
    const QVariant read = MorvathPropertyCodec::decode(meta, quint16(image & 0xFFFF), quint16(image >> 16));
    read.toString();
    return 0;
}
