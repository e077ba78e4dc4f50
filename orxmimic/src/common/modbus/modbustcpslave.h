#pragma once

#include <QObject>
#include <QVariant>

class ModbusTcpSlavePrivate;

// The simulator's Modbus TCP server: answers function codes 3 (read holding registers) and 16
// (write multiple registers) from its register table and hands other codes to its private part.
class ModbusTcpSlave : public QObject
{
    Q_OBJECT
public:
    explicit ModbusTcpSlave(QObject* parent = nullptr);
    ~ModbusTcpSlave() override;

    // The register's value; an unset register gives an invalid value and a warning.
    QVariant holdingRegister(quint16 registerNumber) const;
    void setHoldingRegister(quint16 registerNumber, const QVariant& value);

    bool isListening() const;
    // The port the slave listens on (the one chosen for port 0), 0 when it is not listening.
    quint16 serverPort() const;

signals:
    void holdingRegisterRead(quint16 registerNumber, quint16 registerCount);
    void holdingRegisterWritten(quint16 registerNumber, quint16 registerCount);

public slots:
    void start(quint16 port = 502);
    // Accepts no further connection; those already accepted stay open.
    void stop();

protected:
    ModbusTcpSlave(ModbusTcpSlavePrivate& dd, QObject* parent);
    ModbusTcpSlavePrivate* const d_ptr;

private:
    Q_DECLARE_PRIVATE(ModbusTcpSlave)
    Q_DISABLE_COPY(ModbusTcpSlave)
};
