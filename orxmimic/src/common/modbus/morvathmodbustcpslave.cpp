/*
 * Exposes numbered device properties to a Modbus TCP master in two ways: each value is mirrored
 * into a pair of holding registers of the base slave, and custom function codes 100 to 103 answer
 * with a property's name, format, memory or value as UTF-8 text. The public class keeps the
 * property records in its private part's map, keyed by number. setPropertyValue writes both the
 * record and the registers, while propertyValue reads the registers back and uses the record only
 * to decide whether to rebuild a float. A property must be added before its value can be set.
 */
#include "modbus/morvathmodbustcpslave.h"
#include "modbus/morvathmodbustcpslave_p.h"

#include <cstring>

#include "helpers/mimiclogging.h"

namespace {
// Copies the float's bytes into an integer, so the register pair carries its exact bit pattern
// rather than a converted number.
quint32 floatBits(float value)
{
    quint32 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float floatFromBits(quint32 bits)
{
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Property N owns registers 2N and 2N + 1; for example, property 7 uses registers 14 and 15.
quint16 lowRegister(quint16 number)
{
    return quint16(2 * number);
}
} // namespace

bool MorvathModbusTcpSlavePrivate::parsePropertyNumber(const QByteArray& data, quint16* number)
{
    if (data.size() < 2)
        return false;
    *number = quint16((quint8(data.at(0)) | (quint8(data.at(1)) << 8)) >> 1);
    return true;
}

QPair<QVariant, QVariant> MorvathModbusTcpSlavePrivate::registerPair(const QVariant& value)
{
    quint32 v = 0;
    switch (value.userType()) {
    case QMetaType::Float:
        v = floatBits(value.toFloat());
        break;
    case QMetaType::Int:
        v = quint32(value.toInt());
        break;
    case QMetaType::UInt:
        v = value.toUInt();
        break;
    default:
        return {value, 0};
    }
    // Int -2 becomes 0xFFFFFFFE, giving 65534 low and 65535 high; 1.0f has the pattern 0x3F800000,
    // giving 0 low and 16256 high.
    return {int(v & 0xFFFF), int(v >> 16)};
}

void MorvathModbusTcpSlavePrivate::handleCustomFunctionCode(QTcpSocket* socket,
                                                            const TcpApplicationDataUnit& request)
{
    Q_Q(MorvathModbusTcpSlave);
    const quint8 code = request.pdu().functionCode();
    // Codes outside 100 to 103 are only logged and get no reply at all.
    if (code < nameCode || code > textCode) {
        qCWarning(lcModbus) << "The custom function code" << code << "is not supported.";
        return;
    }
    quint16 number = 0;
    if (!parsePropertyNumber(request.pdu().data(), &number)) {
        qCWarning(lcModbus) << "Invalid request, no property number.";
        return;
    }
    QString text;
    switch (code) {
    case nameCode:
        text = q->propertyName(number);
        break;
    case formatCode:
        text = q->propertyFormat(number);
        break;
    case memoryCode:
        text = q->propertyMemory(number);
        break;
    // Only textCode can reach here because of the range check above; the value is sent as its
    // QVariant text.
    default:
        text = q->propertyText(number);
        break;
    }
    reply(socket, request, text.toUtf8());
}

MorvathModbusTcpSlave::MorvathModbusTcpSlave(QObject* parent)
    : ModbusTcpSlave(*new MorvathModbusTcpSlavePrivate, parent)
{}

MorvathModbusTcpSlave::~MorvathModbusTcpSlave() = default;

void MorvathModbusTcpSlave::addProperty(const QString& name, const QVariant& value, const QString& memory,
                                        const QString& format, quint16 number)
{
    Q_D(MorvathModbusTcpSlave);
    // The record is stored with an empty value first so that setPropertyValue finds it; an
    // existing record with the same number is replaced.
    d->properties.insert(number, {name, QVariant(), memory, format});
    setPropertyValue(number, value);
}

void MorvathModbusTcpSlave::setPropertyValue(quint16 number, const QVariant& value)
{
    Q_D(MorvathModbusTcpSlave);
    const auto it = d->properties.find(number);
    if (it == d->properties.end()) {
        qCWarning(lcModbus) << "Unknown property number" << number;
        return;
    }
    it->value = value;
    const QPair<QVariant, QVariant> registers = MorvathModbusTcpSlavePrivate::registerPair(value);
    setHoldingRegister(lowRegister(number), registers.first);
    setHoldingRegister(quint16(lowRegister(number) + 1), registers.second);
}

QVariant MorvathModbusTcpSlave::propertyValue(quint16 number)
{
    const MorvathModbusProperty property = deviceProperty(number);
    const QVariant low = holdingRegister(lowRegister(number));
    const QVariant high = holdingRegister(quint16(lowRegister(number) + 1));
    if (!low.isValid() || !high.isValid())
        return {};
    // The high register fills the upper 16 bits and the low register the lower: 0 low and 16256
    // high give 0x3F800000, which a float property turns back into 1.0.
    const quint32 v = (quint32(ModbusTcpSlavePrivate::registerImage(high)) << 16) |
                      ModbusTcpSlavePrivate::registerImage(low);
    if (property.value.userType() == QMetaType::Float)
        return floatFromBits(v);
    return v;
}

MorvathModbusTcpSlave::MorvathModbusProperty MorvathModbusTcpSlave::deviceProperty(quint16 number) const
{
    Q_D(const MorvathModbusTcpSlave);
    const auto it = d->properties.constFind(number);
    if (it == d->properties.constEnd()) {
        qCWarning(lcModbus) << "Unknown property number" << number;
        return {};
    }
    return *it;
}

QList<quint16> MorvathModbusTcpSlave::propertyNumbers()
{
    Q_D(MorvathModbusTcpSlave);
    return d->properties.keys();
}

QString MorvathModbusTcpSlave::propertyName(quint16 number)
{
    return deviceProperty(number).name;
}

QString MorvathModbusTcpSlave::propertyFormat(quint16 number)
{
    return deviceProperty(number).format;
}

QString MorvathModbusTcpSlave::propertyMemory(quint16 number)
{
    return deviceProperty(number).memory;
}

QString MorvathModbusTcpSlave::propertyText(quint16 number)
{
    return deviceProperty(number).value.toString();
}
