#pragma once

#include <QByteArray>
#include <QtGlobal>

// The protocol data unit of a Modbus frame: a function code and the bytes that follow it.
class ProtocolDataUnit
{
public:
    // Largest PDU a Modbus frame carries: the function code and 252 data bytes.
    static constexpr int maxSize = 253;
    static constexpr quint8 exceptionBit = 0x80;

    ProtocolDataUnit() = default;
    ProtocolDataUnit(quint8 functionCode, const QByteArray& data);
    ProtocolDataUnit(const ProtocolDataUnit& other) = default;
    ProtocolDataUnit& operator=(const ProtocolDataUnit& other) = default;

    quint8 functionCode() const { return m_functionCode; }
    void setFunctionCode(quint8 functionCode) { m_functionCode = functionCode; }
    QByteArray data() const { return m_data; }
    void setData(const QByteArray& data) { m_data = data; }
    bool isException() const { return (m_functionCode & exceptionBit) != 0; }

    // The function code followed by the data.
    QByteArray toByteArray() const;
    // Byte 0 is the function code, the rest is data; an empty input gives code 0 and no data.
    static ProtocolDataUnit fromByteArray(const QByteArray& bytes);

private:
    quint8 m_functionCode = 0;
    QByteArray m_data;
};
