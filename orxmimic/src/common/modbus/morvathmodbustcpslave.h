#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include "modbus/modbustcpslave.h"

class MorvathModbusTcpSlavePrivate;

// The slave in the maker's dialect: numbered properties whose values lie in registers 2N
// (low word) and 2N + 1 (high word), and whose texts function codes 100 to 103 return.
class MorvathModbusTcpSlave : public ModbusTcpSlave
{
    Q_OBJECT
public:
    struct MorvathModbusProperty
    {
        QString name;
        QVariant value;
        QString memory;
        QString format;
    };

    // UTF-8 bytes a text reply can carry: a Modbus PDU holds the function code and 252 bytes.
    static constexpr int maxTextBytes = 252;

    explicit MorvathModbusTcpSlave(QObject* parent = nullptr);
    ~MorvathModbusTcpSlave() override;

    void addProperty(const QString& name, const QVariant& value, const QString& memory, const QString& format,
                     quint16 number);
    // Stores the value in the record and in the property's two registers.
    void setPropertyValue(quint16 number, const QVariant& value);
    // The value rebuilt from the registers: a float for a float property, else an unsigned
    // number; invalid when a register is unset.
    QVariant propertyValue(quint16 number);
    MorvathModbusProperty deviceProperty(quint16 number) const;
    QList<quint16> propertyNumbers();
    QString propertyName(quint16 number);
    QString propertyFormat(quint16 number);
    QString propertyMemory(quint16 number);
    QString propertyText(quint16 number);

private:
    Q_DECLARE_PRIVATE(MorvathModbusTcpSlave)
    Q_DISABLE_COPY(MorvathModbusTcpSlave)
};
