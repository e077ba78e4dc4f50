/*
 * Serves Modbus TCP masters from an in-memory table of holding registers. Each accepted socket
 * gets a byte buffer; readyRead appends to it, whole requests are cut out by their MBAP length and
 * dispatched by function code to the read handler, the write handler or a virtual handler for
 * other codes. Each reply reuses the request's identifiers and function code and is sent before
 * the matching signal is emitted. The public object forwards to a private QObject child that owns
 * the server, the register table and the buffers.
 */
#include "modbus/modbustcpslave.h"
#include "modbus/modbustcpslave_p.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "helpers/mimiclogging.h"
#include "helpers/networkhelper.h"
#include "helpers/systemhelper.h"
#include "protocoldataunit.h"

namespace {
constexpr quint8 readHoldingRegistersCode = 3;
constexpr quint8 writeMultipleRegistersCode = 16;

// High byte first: 0x01 0x2C gives 300. Callers make sure offset + 1 is inside the array.
quint16 bigEndian16(const QByteArray& bytes, int offset)
{
    return quint16((quint8(bytes.at(offset)) << 8) | quint8(bytes.at(offset + 1)));
}

void appendBigEndian16(QByteArray& bytes, quint16 value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
}
} // namespace

ModbusTcpSlavePrivate::~ModbusTcpSlavePrivate()
{
    if (server)
        server->close();
}

void ModbusTcpSlavePrivate::init(ModbusTcpSlave* slave)
{
    q_ptr = slave;
    // As the slave's child this object is deleted with it; both constructors run init before the
    // server is used.
    setParent(slave);
    server = new QTcpServer(this);
    connect(server, &QTcpServer::newConnection, this, &ModbusTcpSlavePrivate::processNewClientConnection);
    connect(server, &QTcpServer::acceptError, this, &ModbusTcpSlavePrivate::onAcceptError);
}

ModbusTcpSlavePrivate::Cut ModbusTcpSlavePrivate::takeFrame(QByteArray* buffer, QByteArray* frame)
{
    // A negative size means no request can start here; zero or more than is buffered means more
    // bytes are needed.
    const int size = TcpApplicationDataUnit::frameSize(*buffer);
    if (size < 0)
        return Cut::Invalid;
    if (size == 0 || buffer->size() < size)
        return Cut::Incomplete;
    *frame = buffer->left(size);
    // With 20 bytes buffered and a 12-byte frame, 8 bytes stay for the next call.
    buffer->remove(0, size);
    return Cut::Frame;
}

bool ModbusTcpSlavePrivate::parseReadRequest(const QByteArray& data, ReadRequest* request)
{
    if (data.size() < 4)
        return false;
    request->firstRegister = bigEndian16(data, 0);
    request->registerCount = bigEndian16(data, 2);
    // The last register read must be at most 65535: first 65530 passes with count 6 and fails with
    // count 7. A count of 0 passes.
    return request->registerCount <= maxReadRegisters &&
           int(request->firstRegister) + int(request->registerCount) <= 0x10000;
}

bool ModbusTcpSlavePrivate::parseWriteRequest(const QByteArray& data, WriteRequest* request)
{
    if (data.size() < 5)
        return false;
    request->firstRegister = bigEndian16(data, 0);
    request->registerCount = bigEndian16(data, 2);
    request->byteCount = quint8(data.at(4));
    // Count 2 with byte count 4 needs at least 9 bytes, with values at offsets 5 and 7.
    if (data.size() < 5 + request->byteCount)
        return false;
    request->values.clear();
    // A mismatching byte count still parses, without values, so writeMultipleRegisters can warn
    // about it separately.
    if (request->byteCount != 2 * int(request->registerCount))
        return true;
    request->values.reserve(request->registerCount);
    for (int i = 0; i < request->registerCount; ++i)
        request->values.append(bigEndian16(data, 5 + 2 * i));
    return true;
}

quint16 ModbusTcpSlavePrivate::registerImage(const QVariant& value)
{
    // Whole numbers keep their low 16 bits: -1 gives 0xFFFF and 70000 gives 4464. Other types,
    // including an unset register's invalid value, read as 0.
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return quint16(value.toULongLong() & 0xFFFF);
    default:
        return 0;
    }
}

QByteArray ModbusTcpSlavePrivate::reply(QTcpSocket* socket, const TcpApplicationDataUnit& request,
                                        const QByteArray& data)
{
    const TcpApplicationDataUnit response(request.transactionIdentifier(), request.protocolIdentifier(),
                                          request.unitIdentifier(),
                                          ProtocolDataUnit(request.pdu().functionCode(), data));
    const QByteArray bytes = response.toByteArray();
    NetworkHelper::sendPacket(socket, bytes);
    return bytes;
}

void ModbusTcpSlavePrivate::processNewClientConnection()
{
    auto* tcpServer = qobject_cast<QTcpServer*>(sender());
    if (!tcpServer) {
        qCCritical(lcModbus) << "Called from invalid or non-QTcpServer object.";
        return;
    }
    // After an accepted connection, the next accept failure is warned about again.
    acceptRetrying = false;
    while (tcpServer->hasPendingConnections()) {
        QTcpSocket* socket = tcpServer->nextPendingConnection();
        buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, &ModbusTcpSlavePrivate::processRequest);
        // The socket stays a child of the server until onDisconnected schedules its deletion.
        connect(socket, &QTcpSocket::disconnected, this, &ModbusTcpSlavePrivate::onDisconnected);
        qCDebug(lcModbus) << "Modbus master" << socket->peerAddress().toString() << "connected.";
    }
}

void ModbusTcpSlavePrivate::processRequest()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket) {
        qCCritical(lcModbus) << "Called from invalid or non-QTcpSocket object.";
        return;
    }
    // A reply can lead to the socket's disconnection and deletion, which this pointer detects.
    QPointer<QTcpSocket> alive(socket);
    // Writing a reply waits for the bytes to go out, and that wait takes in what arrives meanwhile
    // without a new readyRead: read again until the socket has nothing left.
    do {
        auto it = buffers.find(socket);
        if (it == buffers.end())
            return;
        it->append(socket->readAll());
        if (!handleFrames(socket) || !alive || socket->state() != QAbstractSocket::ConnectedState)
            return;
    } while (socket->bytesAvailable() > 0);
}

bool ModbusTcpSlavePrivate::handleFrames(QTcpSocket* socket)
{
    QPointer<QTcpSocket> alive(socket);
    // Requests are cut by their MBAP length: one may arrive in pieces, several in one read.
    for (;;) {
        // Looked up on each pass because handling a request can remove the entry.
        const auto it = buffers.find(socket);
        if (it == buffers.end())
            return false;
        QByteArray frame;
        const Cut cut = takeFrame(&*it, &frame);
        if (cut == Cut::Incomplete)
            return true;
        if (cut == Cut::Invalid) {
            qCWarning(lcModbus) << "Invalid request length, closing the connection to"
                                << socket->peerAddress().toString();
            // Erased before abort, because abort can emit disconnected at once and onDisconnected
            // would remove the entry under this iterator.
            buffers.erase(it);
            socket->abort();
            return false;
        }
        handleRequest(socket, frame);
        if (!alive || socket->state() != QAbstractSocket::ConnectedState)
            return false;
    }
}

void ModbusTcpSlavePrivate::handleRequest(QTcpSocket* socket, const QByteArray& frame)
{
    qCDebug(lcModbus).noquote() << "Received" << frame.size()
                                << "byte request:" << SystemHelper::toHexString(frame);
    // Dispatch uses the function code alone; the unit identifier is not checked.
    const TcpApplicationDataUnit request = TcpApplicationDataUnit::fromByteArray(frame);
    switch (request.pdu().functionCode()) {
    case readHoldingRegistersCode:
        readHoldingRegisters(socket, request);
        break;
    case writeMultipleRegistersCode:
        writeMultipleRegisters(socket, request);
        break;
    default:
        handleCustomFunctionCode(socket, request);
        break;
    }
}

void ModbusTcpSlavePrivate::readHoldingRegisters(QTcpSocket* socket, const TcpApplicationDataUnit& request)
{
    Q_Q(ModbusTcpSlave);
    ReadRequest read;
    // An unreadable range gets a warning and no reply.
    if (!parseReadRequest(request.pdu().data(), &read)) {
        qCWarning(lcModbus) << "Invalid request, unreadable register range.";
        return;
    }
    qCDebug(lcModbus) << "Requested" << read.registerCount << "registers, starting from" << read.firstRegister
                      << ".";
    QByteArray data;
    data.reserve(1 + 2 * read.registerCount);
    // Byte count first, then each register: first 10, count 2, register 10 holding 300 and 11
    // unset give 04 01 2C 00 00. The count is at most 250, so one byte holds it.
    data.append(char(2 * read.registerCount));
    for (int i = 0; i < read.registerCount; ++i)
        appendBigEndian16(data, registerImage(q->holdingRegister(quint16(read.firstRegister + i))));
    const QByteArray sent = reply(socket, request, data);
    emit q->holdingRegisterRead(read.firstRegister, read.registerCount);
    qCDebug(lcModbus).noquote() << "Sent response to ReadHoldingRegisters request:"
                                << SystemHelper::toHexString(sent);
}

void ModbusTcpSlavePrivate::writeMultipleRegisters(QTcpSocket* socket, const TcpApplicationDataUnit& request)
{
    Q_Q(ModbusTcpSlave);
    WriteRequest write;
    if (!parseWriteRequest(request.pdu().data(), &write)) {
        qCWarning(lcModbus) << "Invalid request, shorter than its fields.";
        return;
    }
    // Both rejections end the request with no reply and no register changed.
    if (write.byteCount != 2 * int(write.registerCount)) {
        qCWarning(lcModbus) << "Invalid request, byteCount != 2 * registerCount.";
        return;
    }
    qCDebug(lcModbus) << "Requested writing" << write.registerCount << "registers, starting from"
                      << write.firstRegister << ".";
    for (int i = 0; i < write.values.size(); ++i)
        q->setHoldingRegister(quint16(write.firstRegister + i), int(write.values.at(i)));
    QByteArray data;
    appendBigEndian16(data, write.firstRegister);
    // The reply echoes first register and count, e.g. 00 0A 00 02 for two registers from 10.
    appendBigEndian16(data, write.registerCount);
    const QByteArray sent = reply(socket, request, data);
    emit q->holdingRegisterWritten(write.firstRegister, write.registerCount);
    qCDebug(lcModbus).noquote() << "Sent response to WriteMultipleRegisters request:"
                                << SystemHelper::toHexString(sent);
}

void ModbusTcpSlavePrivate::handleCustomFunctionCode(QTcpSocket*, const TcpApplicationDataUnit&)
{
    // Nothing is sent back; a subclass of this private part can override the method to answer.
    qCDebug(lcModbus) << "Received custom function code, but I'm a plain modbus tcp instance.";
}

void ModbusTcpSlavePrivate::onAcceptError()
{
    // QTcpServer stops accepting after a failed accept (no descriptor left, for one) and would
    // stay deaf for the rest of the run. Try again a little later.
    if (!acceptRetrying)
        qCWarning(lcModbus).noquote() << "Accepting a connection failed:" << server->errorString();
    // Stays set until a connection is accepted, so a run of failures gives one warning.
    acceptRetrying = true;
    // With the server as context, the retry is dropped if the server is deleted first; after
    // stop() the isListening test leaves it closed.
    QTimer::singleShot(acceptRetryMs, server, [this] {
        if (server->isListening())
            server->resumeAccepting();
    });
}

void ModbusTcpSlavePrivate::onDisconnected()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    buffers.remove(socket);
    // deleteLater, because this runs inside the socket's own signal.
    socket->deleteLater();
}

ModbusTcpSlave::ModbusTcpSlave(QObject* parent)
    : ModbusTcpSlave(*new ModbusTcpSlavePrivate, parent)
{}

ModbusTcpSlave::ModbusTcpSlave(ModbusTcpSlavePrivate& dd, QObject* parent)
    : QObject(parent)
    , d_ptr(&dd)
{
    // The protected constructor lets a subclass supply its own private part.
    d_ptr->init(this);
}

// The private part is a child object and is deleted with the slave.
ModbusTcpSlave::~ModbusTcpSlave() = default;

QVariant ModbusTcpSlave::holdingRegister(quint16 registerNumber) const
{
    Q_D(const ModbusTcpSlave);
    const auto it = d->holdingRegisters.constFind(registerNumber);
    if (it == d->holdingRegisters.constEnd()) {
        qCWarning(lcModbus) << "No register set with number" << registerNumber;
        return {};
    }
    return *it;
}

void ModbusTcpSlave::setHoldingRegister(quint16 registerNumber, const QVariant& value)
{
    Q_D(ModbusTcpSlave);
    // Overwrites any earlier value; a value that is not a whole number is served to masters as 0.
    d->holdingRegisters.insert(registerNumber, value);
}

bool ModbusTcpSlave::isListening() const
{
    Q_D(const ModbusTcpSlave);
    return d->server->isListening();
}

quint16 ModbusTcpSlave::serverPort() const
{
    Q_D(const ModbusTcpSlave);
    return d->server->isListening() ? d->server->serverPort() : 0;
}

void ModbusTcpSlave::start(quint16 port)
{
    Q_D(ModbusTcpSlave);
    // Listens on every interface; failure is only logged. For port 0 the system chooses, and the
    // chosen port is logged.
    if (!d->server->listen(QHostAddress::Any, port)) {
        qCCritical(lcModbus) << "Failed listening on port" << port;
        return;
    }
    qCInfo(lcModbus) << "Listening on port" << d->server->serverPort();
}

void ModbusTcpSlave::stop()
{
    Q_D(ModbusTcpSlave);
    d->server->close();
}
