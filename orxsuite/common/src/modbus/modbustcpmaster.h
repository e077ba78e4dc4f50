#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QString>
#include <QVector>

class ModbusTcpMasterPrivate;

// Modbus TCP client of one device: blocking request/reply exchanges in the thread it lives in.
// Implements function codes 3 (read holding registers) and 16 (write multiple registers).
class ModbusTcpMaster : public QObject
{
    Q_OBJECT
public:
    explicit ModbusTcpMaster(QObject* parent = nullptr);
    ~ModbusTcpMaster() override;

    // Returns at once; the connection is made later from the master's event loop.
    void connectToHost(const QString& host, quint16 port);
    void close();
    // Any thread: ends a blocked exchange at once and fails every later one. For the owner that
    // is about to destroy the master.
    void abort();
    // Whether the connection is up and not aborted: a request may still reach the device.
    bool isConnected() const;

    QVector<quint16> readHoldingRegisters(quint16 start, quint16 count, bool* error = nullptr);
    void writeMultipleRegisters(quint16 start, const QVector<quint16>& values, bool* error = nullptr);

    quint16 protocolIdentifier() const;
    void setProtocolIdentifier(quint16 protocolIdentifier);
    quint8 unitIdentifier() const;
    void setUnitIdentifier(quint8 unitIdentifier);

    // Registers one request of function code 16 may carry.
    static constexpr int maxWriteRegisters = 123;

signals:
    void error(QAbstractSocket::SocketError error);
    void connected();

protected:
    ModbusTcpMaster(ModbusTcpMasterPrivate& dd, QObject* parent);
    ModbusTcpMasterPrivate* const d_ptr;

private:
    Q_DECLARE_PRIVATE(ModbusTcpMaster)
    Q_DISABLE_COPY(ModbusTcpMaster)
};
