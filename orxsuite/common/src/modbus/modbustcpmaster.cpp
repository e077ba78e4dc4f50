#include "modbus/modbustcpmaster.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QTcpSocket>

#include "application/shutdowndetector.h"
#include "helpers/networkhelper.h"
#include "modbus/frames/tcpapplicationdataunit.h"
#include "modbus/modbustcpmaster_p.h"

Q_LOGGING_CATEGORY(lcModbus, "orxlink.modbus")

namespace {
constexpr quint8 readHoldingRegistersCode = 3;
constexpr quint8 writeMultipleRegistersCode = 16;

void appendBigEndian16(QByteArray& bytes, quint16 value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
}
} // namespace

ModbusTcpMasterPrivate::~ModbusTcpMasterPrivate()
{
    // The master is already gone: nothing may be relayed to it while the socket closes.
    if (socket)
        socket->disconnect(this);
    closeSocket();
}

void ModbusTcpMasterPrivate::init(ModbusTcpMaster* master)
{
    q_ptr = master;
    setParent(master);
    socket = new QTcpSocket(this);

    connect(
        socket, &QAbstractSocket::errorOccurred, this,
        [this](QAbstractSocket::SocketError socketError) {
            if (socketError == QAbstractSocket::SocketTimeoutError)
                return;
            errorRelayed = true;
            emit q_ptr->error(socketError);
        },
        Qt::DirectConnection);
    // Armed before the master's own connected signal, whose receivers may start exchanging at once.
    connect(
        socket, &QAbstractSocket::connected, this, [this] { shutdown->arm(socket); }, Qt::DirectConnection);
    connect(socket, &QAbstractSocket::connected, master, &ModbusTcpMaster::connected, Qt::DirectConnection);
    // Leaving the connected state comes before the descriptor is closed and its number reused.
    connect(
        socket, &QAbstractSocket::stateChanged, this,
        [this](QAbstractSocket::SocketState state) {
            if (state != QAbstractSocket::ConnectedState)
                shutdown->disarm();
        },
        Qt::DirectConnection);

    // The console control thread emits this while an exchange may be blocked in a wait: only a
    // descriptor shutdown is safe from there, and it ends that wait at once.
    std::shared_ptr<SocketShutdown> target = shutdown;
    connect(
        ShutdownDetector::instance().data(), &ShutdownDetector::aboutToBeKilled, this,
        [target] { target->abort(); }, Qt::DirectConnection);
}

quint16 ModbusTcpMasterPrivate::nextTransactionIdentifier()
{
    return transactionCounter++;
}

QByteArray ModbusTcpMasterPrivate::createRequest(quint8 functionCode, const QByteArray& data)
{
    return TcpApplicationDataUnit(nextTransactionIdentifier(), protocolIdentifier, unitIdentifier,
                                  ProtocolDataUnit(functionCode, data))
        .toByteArray();
}

void ModbusTcpMasterPrivate::connectNow(const QString& host, quint16 port)
{
    Q_Q(ModbusTcpMaster);
    if (socket->isOpen()) {
        qCInfo(lcModbus) << q->objectName()
                         << "Trying to reconnect on an open socket. Closing old connection.";
        closeSocket();
    }
    if (shutdown->isAborted()) {
        qCInfo(lcModbus) << q->objectName() << "Connect failed:"
                         << "the process is shutting down";
        emit q->error(QAbstractSocket::OperationError);
        return;
    }
    errorRelayed = false;
    pending.clear();
    socket->connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (!socket->waitForConnected(NetworkHelper::ioTimeoutMs)) {
        qCInfo(lcModbus) << q->objectName() << "Connect failed:" << socket->errorString();
        const QAbstractSocket::SocketError socketError = socket->error();
        closeSocket();
        // A refused connection has already been relayed by the socket.
        if (!errorRelayed)
            emit q->error(socketError);
        return;
    }
    if (shutdown->isAborted()) {
        // The shutdown came before the descriptor was armed.
        closeSocket();
        emit q->error(QAbstractSocket::OperationError);
    }
}

void ModbusTcpMasterPrivate::closeSocket()
{
    shutdown->disarm();
    pending.clear();
    if (socket) {
        socket->abort();
        socket->close();
    }
}

ModbusTcpMasterPrivate::Exchange ModbusTcpMasterPrivate::exchange(quint8 functionCode, const QByteArray& data,
                                                                  int retries, ProtocolDataUnit* reply)
{
    if (shutdown->isAborted())
        return Exchange::SendFailed;
    // Late replies to earlier requests are dropped by their transaction identifier as the reply is
    // looked for; bytes of a frame not yet whole stay in step with the rest of it.
    if (socket->bytesAvailable() > 0)
        pending += socket->readAll();
    const quint16 transactionIdentifier = transactionCounter;
    bool sendError = false;
    NetworkHelper::sendPacket(socket, createRequest(functionCode, data), &sendError);
    if (sendError)
        return Exchange::SendFailed;
    return receiveReply(transactionIdentifier, retries, reply) ? Exchange::Ok : Exchange::ReceiveFailed;
}

ModbusTcpMasterPrivate::ReplyScan
ModbusTcpMasterPrivate::takeReply(QByteArray* stream, quint16 transactionIdentifier, ProtocolDataUnit* reply)
{
    ReplyScan scan;
    int offset = 0;
    for (;;) {
        const QByteArray rest =
            QByteArray::fromRawData(stream->constData() + offset, stream->size() - offset);
        const int size = TcpApplicationDataUnit::frameSize(rest);
        if (size < 0) {
            scan.result = ReplyScan::Invalid;
            break;
        }
        if (size == 0 || rest.size() < size)
            break;
        const TcpApplicationDataUnit frame = TcpApplicationDataUnit::fromByteArray(rest.left(size));
        offset += size;
        if (frame.transactionIdentifier() == transactionIdentifier) {
            *reply = frame.pdu();
            scan.result = ReplyScan::Found;
            break;
        }
        scan.dropped.append(frame.transactionIdentifier());
    }
    stream->remove(0, offset);
    return scan;
}

bool ModbusTcpMasterPrivate::receiveReply(quint16 transactionIdentifier, int retries, ProtocolDataUnit* reply)
{
    Q_Q(ModbusTcpMaster);
    // A reply may arrive in pieces: read on until its frame is complete, within the time the
    // retries give a single read.
    const qint64 budgetMs = qint64(retries + 1) * NetworkHelper::ioTimeoutMs;
    QElapsedTimer clock;
    clock.start();
    // What follows the reply in the stream stays for the next exchange: the start of a frame that
    // comes in pieces, or a duplicate.
    QByteArray& stream = pending;
    // Bytes at the front of the stream that came before this request.
    int carried = stream.size();
    for (;;) {
        if (!stream.isEmpty()) {
            const int before = stream.size();
            const ReplyScan scan = takeReply(&stream, transactionIdentifier, reply);
            carried = qMax(0, carried - (before - stream.size()));
            for (quint16 dropped : scan.dropped)
                qCDebug(lcModbus) << q->objectName() << "Dropped a reply to transaction" << dropped
                                  << "while waiting for" << transactionIdentifier;
            if (scan.result == ReplyScan::Found)
                return true;
            if (scan.result == ReplyScan::Invalid && carried > 0) {
                // What came before was no frame's start (a reply longer than its length field
                // said): the stream is taken up again where this request's answer begins.
                qCInfo(lcModbus) << q->objectName() << "Dropped" << carried << "bytes out of step";
                stream.remove(0, carried);
                carried = 0;
                continue;
            }
            if (scan.result == ReplyScan::Invalid) {
                qCWarning(lcModbus) << q->objectName() << "Dropped a reply with an invalid length field:"
                                    << stream.left(TcpApplicationDataUnit::headerSize).toHex(' ');
                // No later frame boundary can be found in this stream.
                closeSocket();
                return false;
            }
        }
        bool readError = false;
        const QByteArray received =
            NetworkHelper::receivePacketWithin(socket, &readError, budgetMs - clock.elapsed());
        if (shutdown->isAborted())
            return false;
        if (readError) {
            if (!stream.isEmpty()) {
                // The rest of this frame may still come and would be read as the next reply.
                qCInfo(lcModbus) << q->objectName() << "Closing the connection after a reply cut short";
                closeSocket();
            }
            return false;
        }
        stream += received;
    }
}

void ModbusTcpMasterPrivate::receiveFailed(bool* error)
{
    Q_Q(ModbusTcpMaster);
    qCInfo(lcModbus) << q->objectName() << "Error while receiving detected, aborting.";
    emit q->error(QAbstractSocket::SocketTimeoutError);
    setError(error, true);
}

QVector<quint16> ModbusTcpMasterPrivate::parseReadHoldingRegisters(const ProtocolDataUnit& reply,
                                                                   quint16 count, bool* valid)
{
    const QByteArray data = reply.data();
    *valid = false;
    if (reply.functionCode() != readHoldingRegistersCode || data.isEmpty())
        return {};
    const int byteCount = quint8(data.at(0));
    // Exactly the registers asked for, two bytes each, and nothing after them.
    if (byteCount != 2 * count || data.size() != byteCount + 1)
        return {};
    QVector<quint16> registers;
    registers.reserve(count);
    for (int i = 1; i < byteCount; i += 2)
        registers.append(quint16((quint8(data.at(i)) << 8) | quint8(data.at(i + 1))));
    *valid = true;
    return registers;
}

ModbusTcpMaster::ModbusTcpMaster(QObject* parent)
    : ModbusTcpMaster(*new ModbusTcpMasterPrivate, parent)
{
    d_ptr->init(this);
}

ModbusTcpMaster::ModbusTcpMaster(ModbusTcpMasterPrivate& dd, QObject* parent)
    : QObject(parent)
    , d_ptr(&dd)
{}

// The private part is a child object and is deleted with the master.
ModbusTcpMaster::~ModbusTcpMaster() = default;

void ModbusTcpMaster::connectToHost(const QString& host, quint16 port)
{
    Q_D(ModbusTcpMaster);
    QMetaObject::invokeMethod(
        d, [d, host, port] { d->connectNow(host, port); }, Qt::QueuedConnection);
}

void ModbusTcpMaster::close()
{
    Q_D(ModbusTcpMaster);
    d->closeSocket();
}

void ModbusTcpMaster::abort()
{
    Q_D(ModbusTcpMaster);
    d->shutdown->abort();
}

bool ModbusTcpMaster::isConnected() const
{
    Q_D(const ModbusTcpMaster);
    return !d->shutdown->isAborted() && d->socket->state() == QAbstractSocket::ConnectedState;
}

QVector<quint16> ModbusTcpMaster::readHoldingRegisters(quint16 start, quint16 count, bool* error)
{
    Q_D(ModbusTcpMaster);
    QByteArray data;
    appendBigEndian16(data, start);
    appendBigEndian16(data, count);
    ProtocolDataUnit reply;
    switch (d->exchange(readHoldingRegistersCode, data, ModbusTcpMasterPrivate::receiveRetries, &reply)) {
    case ModbusTcpMasterPrivate::Exchange::SendFailed:
        qCInfo(lcModbus) << objectName() << "Error while sending detected, aborting.";
        ModbusTcpMasterPrivate::setError(error, true);
        return {};
    case ModbusTcpMasterPrivate::Exchange::ReceiveFailed:
        d->receiveFailed(error);
        return {};
    case ModbusTcpMasterPrivate::Exchange::Ok:
        break;
    }
    bool valid = false;
    const QVector<quint16> registers =
        ModbusTcpMasterPrivate::parseReadHoldingRegisters(reply, count, &valid);
    if (!valid)
        ModbusTcpMasterPrivate::setError(error, false);
    return registers;
}

void ModbusTcpMaster::writeMultipleRegisters(quint16 start, const QVector<quint16>& values, bool* error)
{
    Q_D(ModbusTcpMaster);
    if (values.isEmpty() || values.size() > maxWriteRegisters) {
        qCWarning(lcModbus) << objectName() << "Refused writing" << values.size()
                            << "registers: one request carries 1 to" << maxWriteRegisters;
        ModbusTcpMasterPrivate::setError(error, true);
        return;
    }
    QByteArray data;
    data.reserve(5 + 2 * values.size());
    appendBigEndian16(data, start);
    appendBigEndian16(data, quint16(values.size()));
    data.append(char(2 * values.size()));
    for (quint16 value : values)
        appendBigEndian16(data, value);
    ProtocolDataUnit reply;
    switch (d->exchange(writeMultipleRegistersCode, data, ModbusTcpMasterPrivate::receiveRetries, &reply)) {
    case ModbusTcpMasterPrivate::Exchange::SendFailed:
        qCInfo(lcModbus) << "Error while sending detected, aborting.";
        ModbusTcpMasterPrivate::setError(error, true);
        return;
    case ModbusTcpMasterPrivate::Exchange::ReceiveFailed:
        d->receiveFailed(error);
        return;
    case ModbusTcpMasterPrivate::Exchange::Ok:
        break;
    }
    // Only the echo of function code 16 confirms the write; anything else is an exception or garbage.
    ModbusTcpMasterPrivate::setError(error, reply.functionCode() != writeMultipleRegistersCode);
}

quint16 ModbusTcpMaster::protocolIdentifier() const
{
    Q_D(const ModbusTcpMaster);
    return d->protocolIdentifier;
}

void ModbusTcpMaster::setProtocolIdentifier(quint16 protocolIdentifier)
{
    Q_D(ModbusTcpMaster);
    if (d->socket->isOpen())
        qCWarning(lcModbus)
            << "Changing the protocol identifier during an open connection is not recommended.";
    d->protocolIdentifier = protocolIdentifier;
}

quint8 ModbusTcpMaster::unitIdentifier() const
{
    Q_D(const ModbusTcpMaster);
    return d->unitIdentifier;
}

void ModbusTcpMaster::setUnitIdentifier(quint8 unitIdentifier)
{
    Q_D(ModbusTcpMaster);
    if (d->socket->isOpen())
        qCWarning(lcModbus) << "Changing the unit identifier during an open connection is not recommended.";
    d->unitIdentifier = unitIdentifier;
}
