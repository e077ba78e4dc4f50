#pragma once

#include <memory>

#include <QByteArray>
#include <QLoggingCategory>
#include <QObject>
#include <QVector>

#include "helpers/socketshutdown.h"
#include "modbus/frames/protocoldataunit.h"

class ModbusTcpMaster;
class QTcpSocket;

Q_DECLARE_LOGGING_CATEGORY(lcModbus)

class ModbusTcpMasterPrivate : public QObject
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(ModbusTcpMaster)
public:
    enum class Exchange
    {
        Ok,
        SendFailed,
        ReceiveFailed
    };

    // Receive attempts of a request beyond the first one.
    static constexpr int receiveRetries = 5;

    ModbusTcpMasterPrivate() = default;
    ~ModbusTcpMasterPrivate() override;

    void init(ModbusTcpMaster* master);
    quint16 nextTransactionIdentifier();
    QByteArray createRequest(quint8 functionCode, const QByteArray& data);

    // Sends one request and waits for the reply frame with its transaction identifier, at most
    // retries + 1 receive waits in all. Frames of other transactions are dropped.
    Exchange exchange(quint8 functionCode, const QByteArray& data, int retries, ProtocolDataUnit* reply);
    // Logs and reports a failed receive: the error signal and the error flag.
    void receiveFailed(bool* error);

    // Reply of function code 3: the registers, or an empty vector with valid false.
    static QVector<quint16> parseReadHoldingRegisters(const ProtocolDataUnit& reply, bool* valid);
    static void setError(bool* error, bool value)
    {
        if (error)
            *error = value;
    }

    ModbusTcpMaster* q_ptr = nullptr;
    QTcpSocket* socket = nullptr;
    quint16 transactionCounter = 0;
    quint16 protocolIdentifier = 0;
    quint8 unitIdentifier = 255;
    // Shared with the shutdown handler, which may run on another thread after the master is gone.
    std::shared_ptr<SocketShutdown> shutdown = std::make_shared<SocketShutdown>();
    bool errorRelayed = false;

private:
    void connectNow(const QString& host, quint16 port);
    bool receiveReply(quint16 transactionIdentifier, int retries, ProtocolDataUnit* reply);
    void closeSocket();

    friend class ModbusTcpMaster;
};
