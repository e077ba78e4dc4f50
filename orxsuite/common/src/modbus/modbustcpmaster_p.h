#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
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
    void connectNow(const QString& host, quint16 port);
    void closeSocket();
    quint16 nextTransactionIdentifier();
    QByteArray createRequest(quint8 functionCode, const QByteArray& data);

    // Sends one request and waits for the reply frame with its transaction identifier, at most
    // retries + 1 receive waits in all. Frames of other transactions are dropped.
    Exchange exchange(quint8 functionCode, const QByteArray& data, int retries, ProtocolDataUnit* reply);
    // Reads until the awaited reply is whole, within retries + 1 receive waits in all. Closes the
    // connection when the bytes read leave the stream out of step.
    bool receiveReply(quint16 transactionIdentifier, int retries, ProtocolDataUnit* reply);
    // Logs and reports a failed receive: the error signal and the error flag.
    void receiveFailed(bool* error);

    // What a scan of the received bytes found: the reply of the awaited transaction, nothing whole
    // yet, or a length field no frame can have. The transactions of frames dropped on the way.
    struct ReplyScan
    {
        enum Result
        {
            Incomplete,
            Found,
            Invalid
        };
        Result result = Incomplete;
        QList<quint16> dropped;
    };
    // Takes whole frames off the front of the stream up to the awaited transaction's, whose PDU goes
    // to reply. What is left is the start of a frame, or whatever follows the reply or a bad header.
    static ReplyScan takeReply(QByteArray* stream, quint16 transactionIdentifier, ProtocolDataUnit* reply);

    // Reply of function code 3 to a read of count registers: the registers, or an empty vector with
    // valid false.
    static QVector<quint16> parseReadHoldingRegisters(const ProtocolDataUnit& reply, quint16 count,
                                                      bool* valid);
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
    // Bytes received after the last reply: the start of the next frame of the stream.
    QByteArray pending;
};
