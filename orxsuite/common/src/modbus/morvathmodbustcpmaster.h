#pragma once

#include <QString>
#include <QVariant>

#include "modbus/modbustcpmaster.h"

class MorvathModbusTcpMasterPrivate;

// Client of the maker's Modbus dialect: the property texts of function codes 100 to 104 and the
// typed read of a property's value.
class MorvathModbusTcpMaster : public ModbusTcpMaster
{
    Q_OBJECT
public:
    explicit MorvathModbusTcpMaster(QObject* parent = nullptr);
    ~MorvathModbusTcpMaster() override;

    QString readPropertyName(quint16 number, bool* error = nullptr);
    QString readPropertyMeta(quint16 number, bool* error = nullptr);
    QString readPropertyType(quint16 number, bool* error = nullptr);
    QString readPropertyString(quint16 number, bool* error = nullptr);
    void writePropertyString(quint16 number, const QString& value, bool* error = nullptr);
    // Reads the descriptor first when meta is empty. image, when given, receives the 32-bit number
    // the registers held (untouched for text properties and failed reads).
    QVariant readProperty(quint16 number, const QString& meta, bool* error = nullptr,
                          quint32* image = nullptr);

    // UTF-8 bytes of the longest text one write request carries.
    static constexpr int maxWriteTextBytes = 249;

private:
    Q_DECLARE_PRIVATE(MorvathModbusTcpMaster)
    Q_DISABLE_COPY(MorvathModbusTcpMaster)
};
