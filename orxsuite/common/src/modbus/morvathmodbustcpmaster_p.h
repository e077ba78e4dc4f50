#pragma once

#include <QByteArray>
#include <QString>

#include "modbus/modbustcpmaster_p.h"
#include "modbus/morvathmodbustcpmaster.h"

class MorvathModbusTcpMasterPrivate : public ModbusTcpMasterPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(MorvathModbusTcpMaster)
public:
    enum FunctionCode : quint8
    {
        PropertyName = 100,
        PropertyMeta = 101,
        PropertyType = 102,
        PropertyString = 103,
        WritePropertyString = 104,
    };

    // Shared body of the text reads (function codes 100 to 103).
    QString readCustomString(quint16 number, quint8 functionCode, bool* error);

    // The property's address in the text requests: twice its number, little-endian.
    static QByteArray propertyAddress(quint16 number);
    // Request data of function code 104: the address, the text in UTF-8 and a terminating zero.
    static QByteArray writeStringRequest(quint16 number, const QString& value);
    // Text of a reply to a text read; empty for an exception or another function code.
    static QString parseCustomString(const ProtocolDataUnit& reply, quint8 functionCode);
};
