#pragma once

#include <QMap>

#include "modbus/modbustcpslave_p.h"
#include "modbus/morvathmodbustcpslave.h"

class MorvathModbusTcpSlavePrivate : public ModbusTcpSlavePrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(MorvathModbusTcpSlave)
public:
    static constexpr quint8 nameCode = 100;
    static constexpr quint8 formatCode = 101;
    static constexpr quint8 memoryCode = 102;
    static constexpr quint8 textCode = 103;

    // Property number of a text request: the little-endian word of the first two data bytes,
    // halved; false when fewer than two bytes came.
    static bool parsePropertyNumber(const QByteArray& data, quint16* number);
    // Register images (2N, 2N + 1) of a stored value: a float's bit pattern, a whole number's
    // two halves; anything else (a text) sits in 2N itself with 0 in 2N + 1.
    static QPair<QVariant, QVariant> registerPair(const QVariant& value);

    void handleCustomFunctionCode(QTcpSocket* socket, const TcpApplicationDataUnit& request) override;

    QMap<quint16, MorvathModbusTcpSlave::MorvathModbusProperty> properties;
};
