/*
 * Writes and reads the Modbus TCP frame: three 16-bit header fields in big-endian order, the unit
 * byte, then the PDU bytes. frameSize lets a reader find frame boundaries in a byte stream.
 * fromByteArray takes everything after the header as the PDU, so the caller cuts out a single
 * frame first.
 */
#include "tcpapplicationdataunit.h"

namespace {
void appendBigEndian16(QByteArray& bytes, quint16 value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
}

quint16 bigEndian16(const QByteArray& bytes, int offset)
{
    // Bytes are cast to quint8 before shifting so a byte such as 0x80 does not sign-extend; 0x01,
    // 0x02 gives 258. Callers check the size first.
    return quint16((quint8(bytes.at(offset)) << 8) | quint8(bytes.at(offset + 1)));
}
} // namespace

TcpApplicationDataUnit::TcpApplicationDataUnit(quint16 transactionIdentifier, quint16 protocolIdentifier,
                                               quint8 unitIdentifier, const ProtocolDataUnit& pdu)
    : m_transactionIdentifier(transactionIdentifier)
    , m_protocolIdentifier(protocolIdentifier)
    , m_unitIdentifier(unitIdentifier)
    , m_pdu(pdu)
{}

void TcpApplicationDataUnit::setPdu(const ProtocolDataUnit& pdu)
{
    m_pdu = pdu;
}

ProtocolDataUnit TcpApplicationDataUnit::pdu() const
{
    return m_pdu;
}

QByteArray TcpApplicationDataUnit::toByteArray() const
{
    const QByteArray pduBytes = m_pdu.toByteArray();
    QByteArray bytes;
    bytes.reserve(headerSize + pduBytes.size());
    appendBigEndian16(bytes, m_transactionIdentifier);
    appendBigEndian16(bytes, m_protocolIdentifier);
    // The length field counts the unit byte plus the PDU: a function code with four data bytes
    // gives 6.
    appendBigEndian16(bytes, quint16(pduBytes.size() + 1));
    bytes.append(char(m_unitIdentifier));
    bytes.append(pduBytes);
    return bytes;
}

TcpApplicationDataUnit TcpApplicationDataUnit::fromByteArray(const QByteArray& bytes)
{
    if (bytes.size() < headerSize)
        return {};
    return TcpApplicationDataUnit(bigEndian16(bytes, 0), bigEndian16(bytes, 2), quint8(bytes.at(6)),
                                  ProtocolDataUnit::fromByteArray(bytes.mid(headerSize)));
}

int TcpApplicationDataUnit::frameSize(const QByteArray& stream)
{
    // Six bytes cover the transaction, protocol and length fields; with fewer, the length is not
    // known yet.
    if (stream.size() < 6)
        return 0;
    const int length = bigEndian16(stream, 4);
    if (length < minLengthField || length > maxLengthField)
        return -1;
    // Length 6 gives a 12-byte frame: the six bytes up to the end of the length field plus what it
    // counts.
    return 6 + length;
}
