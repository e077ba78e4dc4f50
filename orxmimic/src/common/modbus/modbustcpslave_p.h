#pragma once

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QVariant>
#include <QVector>

#include "tcpapplicationdataunit.h"

class ModbusTcpSlave;
class QTcpServer;
class QTcpSocket;

class ModbusTcpSlavePrivate : public QObject
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(ModbusTcpSlave)
public:
    // Registers one read may return: more would make a reply longer than a Modbus frame.
    static constexpr int maxReadRegisters = 125;
    static constexpr int acceptRetryMs = 1000;

    struct ReadRequest
    {
        quint16 firstRegister = 0;
        quint16 registerCount = 0;
    };
    struct WriteRequest
    {
        quint16 firstRegister = 0;
        quint16 registerCount = 0;
        quint8 byteCount = 0;
        QVector<quint16> values;
    };

    enum class Cut
    {
        Frame,      // a whole request was taken from the buffer
        Incomplete, // wait for more bytes
        Invalid     // the length field is out of range: no request starts here
    };

    ModbusTcpSlavePrivate() = default;
    ~ModbusTcpSlavePrivate() override;

    void init(ModbusTcpSlave* slave);

    // Takes the next whole request from the start of a master's byte stream, by its MBAP length.
    static Cut takeFrame(QByteArray* buffer, QByteArray* frame);
    // PDU data of function code 3: false when it is too short, reads past register 65535 or asks
    // for more than maxReadRegisters.
    static bool parseReadRequest(const QByteArray& data, ReadRequest* request);
    // PDU data of function code 16: false when it is shorter than its fields. The values are
    // taken only when the byte count is twice the register count.
    static bool parseWriteRequest(const QByteArray& data, WriteRequest* request);
    // The 16-bit image of a register: the low 16 bits of a whole number, 0 for anything else.
    static quint16 registerImage(const QVariant& value);

    // Sends the reply to a request with the request's identifiers; returns the frame sent.
    QByteArray reply(QTcpSocket* socket, const TcpApplicationDataUnit& request, const QByteArray& data);
    // Answers every whole request in the socket's buffer; false when the connection is gone.
    bool handleFrames(QTcpSocket* socket);
    void handleRequest(QTcpSocket* socket, const QByteArray& frame);
    void readHoldingRegisters(QTcpSocket* socket, const TcpApplicationDataUnit& request);
    void writeMultipleRegisters(QTcpSocket* socket, const TcpApplicationDataUnit& request);
    virtual void handleCustomFunctionCode(QTcpSocket* socket, const TcpApplicationDataUnit& request);

    ModbusTcpSlave* q_ptr = nullptr;
    QTcpServer* server = nullptr;
    QMap<quint16, QVariant> holdingRegisters;
    // Bytes received from each master that do not yet make a whole frame.
    QHash<QTcpSocket*, QByteArray> buffers;
    bool acceptRetrying = false;

public slots:
    void processNewClientConnection();
    void processRequest();

private:
    void onAcceptError();
    void onDisconnected();
};
