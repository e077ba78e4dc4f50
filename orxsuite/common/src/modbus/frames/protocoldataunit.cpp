/*
 * Serialises a PDU as one function-code byte followed by its data, and splits such bytes back into
 * those two parts.
 */
#include "protocoldataunit.h"

ProtocolDataUnit::ProtocolDataUnit(quint8 functionCode, const QByteArray& data)
    : m_functionCode(functionCode)
    , m_data(data)
{}

QByteArray ProtocolDataUnit::toByteArray() const
{
    QByteArray bytes;
    bytes.reserve(1 + m_data.size());
    bytes.append(char(m_functionCode));
    bytes.append(m_data);
    return bytes;
}

ProtocolDataUnit ProtocolDataUnit::fromByteArray(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return {};
    // The quint8 cast keeps codes above 127, such as exception replies, from turning negative.
    return ProtocolDataUnit(quint8(bytes.at(0)), bytes.mid(1));
}
