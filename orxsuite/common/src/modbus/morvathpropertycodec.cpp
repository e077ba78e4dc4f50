#include "modbus/morvathpropertycodec.h"

#include <cstring>

#include <QDateTime>
#include <QStringList>

namespace {
QChar typeLetter(const QString& meta)
{
    return meta.isEmpty() ? QChar() : meta.at(0);
}

quint8 byteOf(quint32 v, int index)
{
    return quint8(v >> (8 * index));
}

bool parseIPv4(const QString& text, quint32* v)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    quint32 result = 0;
    for (int i = 0; i < 4; ++i) {
        const QString& part = parts.at(i);
        bool ok = false;
        const uint octet = part.toUInt(&ok, 10);
        if (!ok || part.isEmpty() || part.size() > 3 || octet > 255 || !part.at(0).isDigit())
            return false;
        // The first part is the low byte of the low register.
        result |= quint32(octet) << (8 * i);
    }
    *v = result;
    return true;
}
} // namespace

QVariant MorvathPropertyCodec::decode(const QString& meta, quint16 low, quint16 high)
{
    const quint32 v = (quint32(high) << 16) | low;
    switch (typeLetter(meta).unicode()) {
    case 'd':
    case 'x':
    case 'c':
    case 'b':
    case 'p':
    case 'E':
    case 't':
        return QVariant(int(qint32(v)));
    case 'u':
        return QVariant(uint(v));
    case 'T':
        return QVariant(QDateTime::fromSecsSinceEpoch(qint64(v)));
    case 'I':
        return QVariant(QStringLiteral("%1.%2.%3.%4")
                            .arg(byteOf(v, 0))
                            .arg(byteOf(v, 1))
                            .arg(byteOf(v, 2))
                            .arg(byteOf(v, 3)));
    case 'M':
        return QVariant(QStringLiteral("02:4F:52:%1:%2:%3")
                            .arg(byteOf(v, 1), 2, 16, QLatin1Char('0'))
                            .arg(byteOf(v, 2), 2, 16, QLatin1Char('0'))
                            .arg(byteOf(v, 3), 2, 16, QLatin1Char('0')));
    case 'f':
    case 'F':
    case 'C': {
        float value = 0;
        std::memcpy(&value, &v, sizeof value);
        return QVariant(value);
    }
    default:
        return {};
    }
}

bool MorvathPropertyCodec::encode(const QString& meta, const QVariant& value, quint32* v)
{
    bool ok = false;
    switch (typeLetter(meta).unicode()) {
    case 'd':
    case 'p':
    case 'E':
    case 't': {
        const int number = value.toInt(&ok);
        if (ok) {
            *v = quint32(number);
            return true;
        }
        const QString text = value.toString();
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
        const QString text = value.toString();
        if (text.isEmpty())
            return false;
        *v = text.at(0).unicode() & 0xFF;
        return true;
    }
    case 'b':
        *v = value.toBool() ? 1 : 0;
        return true;
    case 'T':
    case 'u': {
        const qulonglong number = value.toULongLong(&ok);
        if (ok)
            *v = quint32(number);
        return ok;
    }
    case 'I':
        return parseIPv4(value.toString(), v);
    case 'f':
    case 'F':
    case 'C': {
        const float number = value.toFloat(&ok);
        if (ok)
            std::memcpy(v, &number, sizeof number);
        return ok;
    }
    default:
        return false;
    }
}
