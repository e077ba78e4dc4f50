#pragma once

#include <QByteArray>
#include <QtGlobal>

#include "iapplicationdataunit.h"
#include "protocoldataunit.h"

// A Modbus TCP frame: the MBAP header (transaction, protocol, length, unit) and the PDU.
class TcpApplicationDataUnit : public IApplicationDataUnit
{
public:
    // Transaction, protocol and length fields and the unit identifier.
    static constexpr int headerSize = 7;
    // The length field counts the unit identifier and the PDU.
    static constexpr int minLengthField = 2;
    static constexpr int maxLengthField = 1 + ProtocolDataUnit::maxSize;
    static constexpr int maxSize = 6 + maxLengthField;

    TcpApplicationDataUnit() = default;
    TcpApplicationDataUnit(quint16 transactionIdentifier, quint16 protocolIdentifier, quint8 unitIdentifier,
                           const ProtocolDataUnit& pdu);

    quint16 transactionIdentifier() const { return m_transactionIdentifier; }
    void setTransactionIdentifier(quint16 value) { m_transactionIdentifier = value; }
    quint16 protocolIdentifier() const { return m_protocolIdentifier; }
    void setProtocolIdentifier(quint16 value) { m_protocolIdentifier = value; }
    quint8 unitIdentifier() const { return m_unitIdentifier; }
    void setUnitIdentifier(quint8 value) { m_unitIdentifier = value; }

    void setPdu(const ProtocolDataUnit& pdu) override;
    ProtocolDataUnit pdu() const override;
    QByteArray toByteArray() const override;

    // Reads the identifiers and takes every byte from offset 7 on as the PDU; the length field is
    // not used. Input shorter than the header gives a default unit (empty PDU).
    static TcpApplicationDataUnit fromByteArray(const QByteArray& bytes);

    // Size of the frame at the start of a byte stream, from its length field: 0 while the length
    // field has not fully arrived, -1 when it is out of range (no valid frame starts here).
    // The frame is complete once the stream holds that many bytes.
    static int frameSize(const QByteArray& stream);

private:
    quint16 m_transactionIdentifier = 0;
    quint16 m_protocolIdentifier = 0;
    quint8 m_unitIdentifier = 0;
    ProtocolDataUnit m_pdu;
};
