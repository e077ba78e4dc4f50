/*
 * Adds the maker's property requests to the Modbus TCP master. The text reads (function codes 100
 * to 103) and the text write (104) send the property's byte address through the base private
 * exchange. readProperty reads the property's two holding registers and decodes them with
 * MorvathPropertyCodec by the descriptor's first letter. Failures are reported through the
 * optional error flag. On top of that, a failed receive of a text read also emits the error signal
 * with SocketTimeoutError. Every call blocks in the caller's thread for as long as the base
 * exchange does.
 */
#include "modbus/morvathmodbustcpmaster.h"

#include <QTcpSocket>

#include "helpers/networkhelper.h"
#include "modbus/morvathmodbustcpmaster_p.h"
#include "modbus/morvathpropertycodec.h"

QByteArray MorvathModbusTcpMasterPrivate::propertyAddress(quint16 number)
{
    // Example: number 5 gives address 10 and the bytes 0x0A 0x00. Products of 65536 or more wrap
    // around in quint16.
    const quint16 address = quint16(number * 2);
    QByteArray bytes;
    bytes.append(char(address & 0xFF));
    bytes.append(char(address >> 8));
    return bytes;
}

QByteArray MorvathModbusTcpMasterPrivate::writeStringRequest(quint16 number, const QString& value)
{
    // Example: number 5 and the text "ab" give the five bytes 0x0A 0x00 0x61 0x62 0x00: two
    // address bytes, the UTF-8 text, then the zero.
    QByteArray data = propertyAddress(number);
    data.append(value.toUtf8());
    data.append('\0');
    return data;
}

QString MorvathModbusTcpMasterPrivate::parseCustomString(const ProtocolDataUnit& reply, quint8 functionCode)
{
    // An exception reply carries the function code with its high bit set, so it fails this test
    // and yields an empty text, as does a mismatched code.
    if (reply.functionCode() != functionCode)
        return {};
    return QString::fromUtf8(reply.data());
}

QString MorvathModbusTcpMasterPrivate::readCustomString(quint16 number, quint8 functionCode, bool* error)
{
    ProtocolDataUnit reply;
    // With receiveRetries, the reply is awaited in up to six receive waits.
    switch (exchange(functionCode, propertyAddress(number), receiveRetries, &reply)) {
    case Exchange::SendFailed:
        setError(error, true);
        return {};
    case Exchange::ReceiveFailed:
        // Only a failed receive emits the signal; a failed send sets the error flag alone.
        emit q_func()->error(QAbstractSocket::SocketTimeoutError);
        setError(error, true);
        return {};
    case Exchange::Ok:
        break;
    }
    return parseCustomString(reply, functionCode);
}

MorvathModbusTcpMaster::MorvathModbusTcpMaster(QObject* parent)
    : ModbusTcpMaster(*new MorvathModbusTcpMasterPrivate, parent)
{
    d_ptr->init(this);
}

MorvathModbusTcpMaster::~MorvathModbusTcpMaster() = default;

QString MorvathModbusTcpMaster::readPropertyName(quint16 number, bool* error)
{
    Q_D(MorvathModbusTcpMaster);
    return d->readCustomString(number, MorvathModbusTcpMasterPrivate::PropertyName, error);
}

QString MorvathModbusTcpMaster::readPropertyMeta(quint16 number, bool* error)
{
    Q_D(MorvathModbusTcpMaster);
    return d->readCustomString(number, MorvathModbusTcpMasterPrivate::PropertyMeta, error);
}

QString MorvathModbusTcpMaster::readPropertyType(quint16 number, bool* error)
{
    Q_D(MorvathModbusTcpMaster);
    return d->readCustomString(number, MorvathModbusTcpMasterPrivate::PropertyType, error);
}

QString MorvathModbusTcpMaster::readPropertyString(quint16 number, bool* error)
{
    Q_D(MorvathModbusTcpMaster);
    return d->readCustomString(number, MorvathModbusTcpMasterPrivate::PropertyString, error);
}

void MorvathModbusTcpMaster::writePropertyString(quint16 number, const QString& value, bool* error)
{
    Q_D(MorvathModbusTcpMaster);
    const QByteArray data = MorvathModbusTcpMasterPrivate::writeStringRequest(number, value);
    // One byte of the PDU holds the function code, leaving maxSize - 1 bytes of data. The logged
    // size leaves out the two address bytes and the terminating zero.
    if (data.size() > ProtocolDataUnit::maxSize - 1) {
        qCWarning(lcModbus) << objectName() << "Refused writing a text of" << data.size() - 3
                            << "bytes to property" << number << "; one request carries at most"
                            << maxWriteTextBytes;
        MorvathModbusTcpMasterPrivate::setError(error, true);
        return;
    }
    // One short wait: a device need not answer this code. An exception reply is an error, and so is
    // a connection that is gone: the text may never have reached the device.
    ProtocolDataUnit reply;
    switch (d->exchange(MorvathModbusTcpMasterPrivate::WritePropertyString, data, 0, &reply)) {
    case MorvathModbusTcpMasterPrivate::Exchange::SendFailed:
        qCInfo(lcModbus) << objectName() << "Error while sending detected, aborting.";
        MorvathModbusTcpMasterPrivate::setError(error, true);
        return;
    case MorvathModbusTcpMasterPrivate::Exchange::ReceiveFailed:
        // A missing reply alone does not count as an error: the error flag is set only when the
        // socket has left the connected state.
        MorvathModbusTcpMasterPrivate::setError(error, d->socket->state() != QAbstractSocket::ConnectedState);
        return;
    case MorvathModbusTcpMasterPrivate::Exchange::Ok:
        // Any reply that is not an exception counts as success; its content is not checked.
        MorvathModbusTcpMasterPrivate::setError(error, reply.isException());
        return;
    }
}

QVariant MorvathModbusTcpMaster::readProperty(quint16 number, const QString& meta, bool* error,
                                              quint32* image)
{
    QString descriptor = meta;
    // A failed descriptor read is ignored here: it leaves descriptor empty, decode then returns an
    // invalid value, and the check below sets the error flag.
    if (descriptor.isEmpty()) {
        bool ignored = false;
        descriptor = readPropertyMeta(number, &ignored);
    }
    // Text properties are read with function code 103 instead of through registers, and image is
    // left untouched.
    if (descriptor.startsWith(QLatin1Char('s')))
        return readPropertyString(number, error);

    bool readError = false;
    // Property N occupies registers 2N and 2N+1; for example, property 7 is read from registers 14
    // and 15.
    const QVector<quint16> registers = readHoldingRegisters(quint16(number * 2), 2, &readError);
    if (readError || registers.size() != 2) {
        // The error flag takes the read's own result. A read that succeeded but returned other
        // than two registers therefore gives an invalid value with the error flag false.
        MorvathModbusTcpMasterPrivate::setError(error, readError);
        return {};
    }
    // Set before decoding, so image holds the raw number even when the descriptor's letter has no
    // decoding.
    if (image)
        *image = NetworkHelper::toUInt32(registers.at(0), registers.at(1));
    const QVariant value = MorvathPropertyCodec::decode(descriptor, registers.at(0), registers.at(1));
    // An invalid value comes from an empty descriptor or a letter that decode does not know.
    if (!value.isValid())
        MorvathModbusTcpMasterPrivate::setError(error, true);
    return value;
}
