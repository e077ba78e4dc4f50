/*
 * Converts between a property's 32-bit number and a QVariant, choosing the conversion by the first
 * letter of the descriptor. decode reinterprets the number as a signed or unsigned integer,
 * seconds since the epoch, a dotted IPv4 text, a MAC text with a fixed first half, or an IEEE
 * float. encode goes the other way, using the helpers in the anonymous namespace to turn the value
 * into a whole or finite number first, and refuses any value that would need truncation or
 * wrap-around. The letters 'x' and 'c' decode as signed integers but encode from the first
 * character of the value's text. 'M' decodes but has no encoding.
 */
#include "modbus/morvathpropertycodec.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <QDateTime>
#include <QStringList>

namespace {
QChar typeLetter(const QString& meta)
{
    // An empty descriptor gives a null QChar, whose code 0 matches none of the switch cases, so it
    // falls to the defaults.
    return meta.isEmpty() ? QChar() : meta.at(0);
}

quint8 byteOf(quint32 v, int index)
{
    // Index 0 is the lowest byte; for example, v = 0x11223344 with index 1 gives 0x33.
    return quint8(v >> (8 * index));
}

bool parseIPv4(const QString& text, quint32* v)
{
    // split keeps empty parts: "1..2.3" yields an empty part that is rejected below, and a
    // trailing dot makes five parts.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    quint32 result = 0;
    // Parts p0 to p3 become p0 | p1<<8 | p2<<16 | p3<<24, the same order in which decode's 'I'
    // case writes them back.
    for (int i = 0; i < 4; ++i) {
        const QString& part = parts.at(i);
        // One to three ASCII digits, no sign, no blank, no leading zero.
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.at(0) == QLatin1Char('0')))
            return false;
        // At most three digits keeps octet below 1000, so it cannot overflow; values from 256 to
        // 999 are caught after the loop.
        uint octet = 0;
        for (QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
            octet = octet * 10 + uint(c.unicode() - '0');
        }
        if (octet > 255)
            return false;
        // The first part is the low byte of the low register.
        result |= quint32(octet) << (8 * i);
    }
    *v = result;
    return true;
}

bool isText(const QVariant& value)
{
    // Only QString and QByteArray count as texts, even though other types also convert to a
    // string.
    return value.userType() == QMetaType::QString || value.userType() == QMetaType::QByteArray;
}

// A number, or a text that is a decimal number; never NaN or infinite.
bool toFiniteNumber(const QVariant& value, double* number)
{
    bool ok = false;
    switch (value.userType()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::Double:
    case QMetaType::Float:
        *number = value.toDouble(&ok);
        break;
    case QMetaType::QString:
    case QMetaType::QByteArray:
        *number = value.toString().toDouble(&ok);
        break;
    default:
        return false;
    }
    return ok && std::isfinite(*number);
}

// The value as a whole number, without rounding, truncation or wrap-around: integers as they are,
// floating-point values only when integral, texts only when they are a decimal integer.
bool toWholeNumber(const QVariant& value, qint64* number)
{
    bool ok = false;
    switch (value.userType()) {
    case QMetaType::Bool:
        *number = value.toBool() ? 1 : 0;
        return true;
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
        *number = value.toLongLong();
        return true;
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar: {
        const qulonglong unsignedNumber = value.toULongLong();
        // Unsigned values from 2^63 up cannot be held in qint64 and are refused instead of
        // wrapping.
        if (unsignedNumber > qulonglong(std::numeric_limits<qint64>::max()))
            return false;
        *number = qint64(unsignedNumber);
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // 2^63 is the first value outside qint64; everything this side of it converts exactly.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
            d >= 9223372036854775808.0)
            return false;
        *number = qint64(d);
        return true;
    }
    case QMetaType::QString:
    case QMetaType::QByteArray:
        *number = value.toString().toLongLong(&ok, 10);
        return ok;
    default:
        return false;
    }
}

bool inRange(qint64 number, qint64 lowest, qint64 highest)
{
    // Both bounds are inclusive.
    return number >= lowest && number <= highest;
}
} // namespace

QVariant MorvathPropertyCodec::decode(const QString& meta, quint16 low, quint16 high)
{
    // The high word fills the upper half; for example, low 0x0001 and high 0x0002 give 0x00020001.
    const quint32 v = (quint32(high) << 16) | low;
    switch (typeLetter(meta).unicode()) {
    case 'd':
    case 'x':
    case 'c':
    case 'b':
    case 'p':
    case 'E':
    case 't':
        // The bits are read as two's complement, so 0xFFFFFFFF gives -1.
        return QVariant(int(qint32(v)));
    case 'u':
        return QVariant(uint(v));
    case 'T':
        // The number is unsigned, so times run from the epoch up to 2^32 - 1 seconds and are never
        // negative. The result is in local time, the default of fromSecsSinceEpoch.
        return QVariant(QDateTime::fromSecsSinceEpoch(qint64(v)));
    case 'I':
        return QVariant(QStringLiteral("%1.%2.%3.%4")
                            .arg(byteOf(v, 0))
                            .arg(byteOf(v, 1))
                            .arg(byteOf(v, 2))
                            .arg(byteOf(v, 3)));
    case 'M':
        // Byte 0 is not used. Bytes 1 to 3 become two lowercase hex digits each, in that order;
        // for example, v = 0x0A0B0C0D ends the text with "0c:0b:0a".
        return QVariant(QStringLiteral("02:4F:52:%1:%2:%3")
                            .arg(byteOf(v, 1), 2, 16, QLatin1Char('0'))
                            .arg(byteOf(v, 2), 2, 16, QLatin1Char('0'))
                            .arg(byteOf(v, 3), 2, 16, QLatin1Char('0')));
    case 'f':
    case 'F':
    case 'C': {
        float value = 0;
        // The 32 bits are copied into the float unchanged; for example, 0x3F800000 gives 1.0.
        std::memcpy(&value, &v, sizeof value);
        return QVariant(value);
    }
    default:
        // Covers text properties ("s"), unknown letters and an empty descriptor.
        return {};
    }
}

bool MorvathPropertyCodec::encode(const QString& meta, const QVariant& value, quint32* v)
{
    qint64 number = 0;
    switch (typeLetter(meta).unicode()) {
    case 'd':
    case 'p':
    case 'E':
    case 't': {
        // Whole numbers are tried first and must fit qint32. A negative number is stored as its
        // two's complement, so -1 gives 0xFFFFFFFF. A non-integral double such as 2.5 fails here
        // and is then refused because it is not a text.
        if (toWholeNumber(value, &number)) {
            if (!inRange(number, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()))
                return false;
            *v = quint32(qint32(number));
            return true;
        }
        if (!isText(value))
            return false;
        const QString text = value.toString();
        // Texts that are not integers are accepted only as "true" or "false", in any case. A text
        // such as "3.0" is refused.
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
            *v = 1;
            return true;
        }
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
            *v = 0;
            return true;
        }
        return false;
    }
    case 'x':
    case 'c': {
        // Any type is converted to text first, so the int 65 becomes "65" and stores '6', that is
        // 54. Only characters up to 0xFF are accepted.
        const QString text = value.toString();
        if (text.isEmpty() || text.at(0).unicode() > 0xFF)
            return false;
        *v = text.at(0).unicode();
        return true;
    }
    case 'b': {
        // After the true/false texts, any value goes through toFiniteNumber: "0" gives 0, "2.5"
        // gives 1, and "abc" is refused.
        if (isText(value)) {
            const QString text = value.toString();
            if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
                *v = 1;
                return true;
            }
            if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
                *v = 0;
                return true;
            }
        }
        double d = 0;
        if (!toFiniteNumber(value, &d))
            return false;
        *v = d != 0 ? 1 : 0;
        return true;
    }
    case 'T':
    case 'u':
        // Both letters accept 0 to 4294967295, so a negative time in seconds is refused.
        if (!toWholeNumber(value, &number) || !inRange(number, 0, std::numeric_limits<quint32>::max()))
            return false;
        *v = quint32(number);
        return true;
    case 'I':
        // Only texts are accepted, and parseIPv4 rejects wrong part counts, signs, blanks and
        // leading zeros.
        return isText(value) && parseIPv4(value.toString(), v);
    case 'f':
    case 'F':
    case 'C': {
        double d = 0;
        if (!toFiniteNumber(value, &d))
            return false;
        // Narrowing to float may lose precision, which is accepted; only a value beyond the float
        // range is refused, for example 1e39.
        const float f = float(d);
        // Beyond the float range the value would turn infinite.
        if (!std::isfinite(f))
            return false;
        std::memcpy(v, &f, sizeof f);
        return true;
    }
    default:
        // Reached by "s", 'M', unknown letters and an empty descriptor; v is left as it was.
        return false;
    }
}
