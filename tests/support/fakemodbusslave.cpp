/*
 * Emulates a Modbus TCP server in its own thread: a FakeModbusSlaveServer moved to a QThread
 * accepts connections, splits each stream into MBAP frames and answers them, while
 * FakeModbusSlaveState holds registers, numbered properties, queued faults and the request log
 * under one mutex. The test thread changes that state through FakeModbusSlave's setters, which
 * only take the mutex, and reaches the server object only through blocking queued calls to listen,
 * close connections and delete it. Each request consumes the next queued fault, if any, which
 * decides how the correct reply is sent, bent or withheld. A property occupies two registers at
 * twice its number, low word first; function codes 100 to 104 read its text fields or set its
 * value.
 */
#include "fakemodbusslave.h"

#include <cstring>

#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace {
// Only the latest 64 raw frames are kept; requestCount and the decoded record are not capped.
constexpr int keptRequests = 64;

// Big-endian, as Modbus sends every 16-bit field; bytes 0x01 0x02 give 258.
quint16 be16(const QByteArray& bytes, int offset)
{
    return quint16((quint8(bytes.at(offset)) << 8) | quint8(bytes.at(offset + 1)));
}

void appendBe16(QByteArray& bytes, quint16 value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
}

// MBAP header: transaction, protocol, then a length counting the unit byte plus the PDU, then the
// unit; a 5-byte PDU gives length 6 and 12 bytes in all.
QByteArray frame(quint16 transaction, quint16 protocol, quint8 unit, const QByteArray& pdu)
{
    QByteArray bytes;
    appendBe16(bytes, transaction);
    appendBe16(bytes, protocol);
    appendBe16(bytes, quint16(pdu.size() + 1));
    bytes.append(char(unit));
    bytes.append(pdu);
    return bytes;
}

// The function code with its top bit set, then the exception code.
QByteArray exception(quint8 functionCode, quint8 code)
{
    QByteArray pdu;
    pdu.append(char(functionCode | 0x80));
    pdu.append(char(code));
    return pdu;
}

// The 32-bit image a value takes in two registers: a float's IEEE bits, e.g. 1.0f gives
// 0x3F800000, else the integer truncated to its low 32 bits, e.g. -1 gives 0xFFFFFFFF.
quint32 imageOf(const QVariant& value)
{
    if (value.userType() == QMetaType::Float) {
        const float f = value.toFloat();
        quint32 v = 0;
        std::memcpy(&v, &f, sizeof v);
        return v;
    }
    return quint32(value.toLongLong());
}
} // namespace

struct FakeModbusSlaveState
{
    mutable QMutex lock;
    // Keyed by property number; the sorted keys are the sequence the walk at 8002 hands out.
    QMap<quint16, FakeModbusSlave::Property> properties;
    // Unset addresses read as 0.
    QHash<quint16, quint16> registers;
    QList<FakeModbusSlave::Fault> faults;
    QList<QByteArray> requests;
    QList<FakeModbusSlave::Request> record;
    int requestCount = 0;
    // Advanced by every read starting at 8002, armed or not.
    int iterator = 0;
    // 0: not armed; 1: the iterator reset; 2: the walk started.
    int iteratorStage = 0;
    // -1 refuses nothing; otherwise any write covering that register fails with exception 4.
    int refusedWriteRegister = -1;
    int writeReplyDelay = 0;
    // Changed in the server thread and read by the test thread, hence under the lock.
    int openConnections = 0;
    bool endlessIterator = false;

    // True only for the even, first register of a property whose meta does not start with 's',
    // e.g. address 10 for property 5.
    bool isPropertyAddress(quint16 address) const
    {
        const auto it = properties.constFind(quint16(address / 2));
        return address % 2 == 0 && it != properties.constEnd() && !it->meta.startsWith(QLatin1Char('s'));
    }

    // The reply PDU to one request PDU.
    QByteArray serve(quint8 functionCode, const QByteArray& data);
};

QByteArray FakeModbusSlaveState::serve(quint8 functionCode, const QByteArray& data)
{
    QByteArray pdu;
    pdu.append(char(functionCode));
    switch (functionCode) {
    case 3: {
        if (data.size() < 4)
            return exception(functionCode, 3);
        const quint16 start = be16(data, 0);
        const quint16 count = be16(data, 2);
        // Reads take 1 to 125 registers, and one starting on a property must take exactly its two,
        // else exception 3 (illegal data value).
        if (count < 1 || count > 125 || (isPropertyAddress(start) && count != 2))
            return exception(functionCode, 3);
        // Reading from 8002 steps the walk: in stage 2 it yields the next property number, else
        // 0xFFFF. With keys {3, 7} it gives 3, 7, 0xFFFF, 0xFFFF, or 3, 7, 3, 7 when
        // endlessIterator is set.
        if (start == 8002) {
            const QList<quint16> numbers = properties.keys();
            if (endlessIterator && iterator >= numbers.size())
                iterator = 0;
            registers[8002] = iteratorStage == 2 && iterator < numbers.size() ? numbers.at(iterator) : 0xFFFF;
            registers[8003] = 0;
            ++iterator;
        }
        pdu.append(char(2 * count));
        for (int i = 0; i < count; ++i)
            appendBe16(pdu, registers.value(quint16(start + i)));
        return pdu;
    }
    case 16: {
        if (data.size() < 5)
            return exception(functionCode, 3);
        const quint16 start = be16(data, 0);
        const quint16 count = be16(data, 2);
        const int byteCount = quint8(data.at(4));
        // Writes take 1 to 123 registers, and the byte count must match the count and be present
        // in full.
        if (count < 1 || count > 123 || byteCount != 2 * count || data.size() < 5 + byteCount)
            return exception(functionCode, 3);
        // The whole write is refused when its range covers the refused register, e.g. 4 registers
        // from 100 with 102 refused; nothing is stored.
        if (refusedWriteRegister >= start && refusedWriteRegister < start + count)
            return exception(functionCode, 4);
        QVector<quint16> values;
        for (int i = 0; i < count; ++i)
            values.append(be16(data, 5 + 2 * i));
        // Arming needs {0,0} at 8002 and then {0xC275,10} at 8000, which reaches stage 2 and
        // rewinds the walk; any other write starting at 8000 to 8003 disarms it. These values are
        // also stored below like any write.
        if (start == 8002 || start == 8000 || start == 8001 || start == 8003) {
            if (start == 8002 && values == QVector<quint16>{0, 0}) {
                iteratorStage = 1;
            } else if (start == 8000 && values == QVector<quint16>{0xC275, 10} && iteratorStage == 1) {
                iteratorStage = 2;
                iterator = 0;
            } else {
                iteratorStage = 0;
            }
        }
        for (int i = 0; i < count; ++i) {
            const quint16 address = quint16(start + i);
            const auto it = properties.constFind(quint16(address / 2));
            // Registers of a keepsValue property ignore the write while the rest of the range is
            // stored; the reply still echoes the full range.
            if (it != properties.constEnd() && it->keepsValue)
                continue;
            registers[address] = values.at(i);
        }
        pdu.append(data.left(4));
        return pdu;
    }
    case 100:
    case 101:
    case 102:
    case 103:
    case 104: {
        if (data.size() < 2)
            return exception(functionCode, 3);
        // The address comes little-endian in the first two data bytes and is halved, e.g. 0x0A
        // 0x00 give address 10, property 5.
        const quint16 number = quint16(((quint8(data.at(1)) << 8) | quint8(data.at(0))) >> 1);
        if (functionCode == 104) {
            QByteArray text = data.mid(2);
            const int end = text.indexOf('\0');
            if (end >= 0)
                text.truncate(end);
            // Only the text value changes, not the register image; unknown numbers and keepsValue
            // properties change nothing yet still get the echo.
            if (properties.contains(number) && !properties[number].keepsValue)
                properties[number].value = QString::fromUtf8(text);
            pdu.append(data.left(2));
            return pdu;
        }
        // An unknown number reads as a default-constructed Property.
        const FakeModbusSlave::Property property = properties.value(number);
        QString text;
        if (functionCode == 100)
            text = property.name;
        else if (functionCode == 101)
            text = property.meta;
        else if (functionCode == 102)
            text = property.type;
        else
            text = property.value.toString();
        pdu.append(text.toUtf8());
        return pdu;
    }
    default:
        // Exception 1, illegal function.
        return exception(functionCode, 1);
    }
}

// Lives in the slave's thread.
class FakeModbusSlaveServer : public QObject
{
public:
    explicit FakeModbusSlaveServer(FakeModbusSlaveState* state)
        : m_state(state)
    {
        connect(m_server, &QTcpServer::newConnection, this, &FakeModbusSlaveServer::accept);
    }

    quint16 listen(const QHostAddress& address, quint16 port)
    {
        return m_server->listen(address, port) ? m_server->serverPort() : 0;
    }

private:
    void accept()
    {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            // Disables Nagle's algorithm so small replies and split pieces leave at once.
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            {
                QMutexLocker locker(&m_state->lock);
                ++m_state->openConnections;
            }
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                {
                    QMutexLocker locker(&m_state->lock);
                    --m_state->openConnections;
                }
                m_buffers.remove(socket);
                m_owed.remove(socket);
                socket->deleteLater();
            });
        }
    }

    void read(QTcpSocket* socket)
    {
        // Bytes accumulate per socket until a whole frame, 6 header bytes plus the length field,
        // is present; several frames in one read are handled in turn.
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        while (buffer.size() >= 6) {
            const int length = be16(buffer, 4);
            // The length counts unit, function code and data, so below 2 or above 254 is no valid
            // frame; the connection is aborted rather than resynchronised.
            if (length < 2 || length > 254) {
                m_buffers.remove(socket);
                socket->abort();
                return;
            }
            if (buffer.size() < 6 + length)
                return;
            const QByteArray request = buffer.left(6 + length);
            buffer.remove(0, 6 + length);
            // After CloseConnection the buffer entry is gone, so the reference must not be used
            // again.
            if (!handle(socket, request))
                return;
        }
    }

    // Answers one request frame; false when the connection was closed.
    bool handle(QTcpSocket* socket, const QByteArray& request)
    {
        // The length check above guarantees at least 8 bytes, so indices 6 and 7 exist.
        const quint16 transaction = be16(request, 0);
        const quint16 protocol = be16(request, 2);
        const quint8 unit = quint8(request.at(6));
        const quint8 functionCode = quint8(request.at(7));
        QByteArray pdu;
        FakeModbusSlave::Fault fault = FakeModbusSlave::NoFault;
        int delay = 0;
        {
            // Logging, taking a fault and computing the reply happen under one lock; sending waits
            // until it is released.
            QMutexLocker locker(&m_state->lock);
            m_state->requests.append(request);
            if (m_state->requests.size() > keptRequests)
                m_state->requests.removeFirst();
            ++m_state->requestCount;
            m_state->record.append(summary(request));
            if (!m_state->faults.isEmpty())
                fault = m_state->faults.takeFirst();
            pdu = m_state->serve(functionCode, request.mid(8));
            if (functionCode == 16)
                delay = m_state->writeReplyDelay;
        }
        const QByteArray reply = frame(transaction, protocol, unit, pdu);
        // Delayed sends go through the guard, which turns null once the socket is deleted.
        QPointer<QTcpSocket> guard(socket);
        // The rest of a split copy goes out first.
        const QByteArray owed = m_owed.take(socket);
        // After DuplicateSplit the client thus gets the whole reply, its copy, then this reply.
        if (!owed.isEmpty())
            send(socket, owed);
        switch (fault) {
        case FakeModbusSlave::NoFault:
            if (delay > 0)
                QTimer::singleShot(delay, socket, [guard, reply] { send(guard, reply); });
            else
                send(socket, reply);
            break;
        case FakeModbusSlave::SplitReply:
            send(socket, reply.left(3));
            // Bytes 0 to 2 now, 3 to 8 at 50 ms, the rest at 100 ms, so even the header arrives
            // split.
            QTimer::singleShot(50, socket, [guard, reply] { send(guard, reply.mid(3, 6)); });
            QTimer::singleShot(100, socket, [guard, reply] { send(guard, reply.mid(9)); });
            break;
        case FakeModbusSlave::StaleReply:
            // A reply numbered with the previous transaction and other contents goes first; the
            // real one follows 100 ms later.
            send(socket, staleReply(transaction, protocol, unit, functionCode, pdu));
            QTimer::singleShot(100, socket, [guard, reply] { send(guard, reply); });
            break;
        case FakeModbusSlave::StaleReplyInline:
            send(socket, staleReply(transaction, protocol, unit, functionCode, pdu) + reply);
            break;
        case FakeModbusSlave::ExceptionReply:
            // Exception 2 whatever the request was.
            send(socket, frame(transaction, protocol, unit, exception(functionCode, 2)));
            break;
        case FakeModbusSlave::Silence:
            break;
        case FakeModbusSlave::CloseConnection:
            m_buffers.remove(socket);
            // false tells read() to stop using this socket's buffer.
            socket->close();
            return false;
        case FakeModbusSlave::ShortCount:
        case FakeModbusSlave::TrailingByte: {
            QByteArray changed = pdu;
            // TrailingByte adds a zero byte to a correct PDU; ShortCount drops a read's last
            // register and lowers its byte count by 2, e.g. 4 to 2, while frame() recomputes the
            // MBAP length. Other codes go out unchanged under ShortCount.
            if (fault == FakeModbusSlave::TrailingByte) {
                changed.append('\0');
            } else if (functionCode == 3 && changed.size() >= 4) {
                changed.chop(2);
                changed[1] = char(quint8(changed.at(1)) - 2);
            }
            send(socket, frame(transaction, protocol, unit, changed));
            break;
        }
        case FakeModbusSlave::DuplicateSplit:
            // The reply, then the first 2 bytes of a copy; the rest waits in m_owed for the next
            // request.
            send(socket, reply + reply.left(2));
            m_owed[socket] = reply.mid(2);
            break;
        case FakeModbusSlave::LatePartialReply:
            // Never early, as a coarse timer may be.
            QTimer::singleShot(10500, Qt::PreciseTimer, socket,
                               [guard, reply] { send(guard, reply.left(3)); });
            break;
        case FakeModbusSlave::ShortLength:
        case FakeModbusSlave::InvalidLength: {
            QByteArray bytes = reply;
            // ShortLength claims one byte fewer than sent, InvalidLength claims 0; the full reply
            // bytes are still sent.
            const quint16 length = fault == FakeModbusSlave::ShortLength ? quint16(be16(reply, 4) - 1) : 0;
            bytes[4] = char(length >> 8);
            bytes[5] = char(length & 0xFF);
            send(socket, bytes);
            break;
        }
        }
        return true;
    }

    // Custom codes give the little-endian address and the raw bytes after it; reads and writes
    // give start and count and, for writes, the registers after the byte count.
    static FakeModbusSlave::Request summary(const QByteArray& frame)
    {
        FakeModbusSlave::Request request;
        request.functionCode = quint8(frame.at(7));
        const QByteArray data = frame.mid(8);
        if (request.functionCode >= 100 && data.size() >= 2) {
            request.address = quint16((quint8(data.at(1)) << 8) | quint8(data.at(0)));
            for (int i = 2; i < data.size(); ++i)
                request.values.append(quint8(data.at(i)));
        } else if (data.size() >= 4) {
            request.address = be16(data, 0);
            request.count = be16(data, 2);
            for (int i = 5; request.functionCode == 16 && i + 1 < data.size(); i += 2)
                request.values.append(be16(data, i));
        }
        return request;
    }

    // A plausible reply of the previous transaction with other contents.
    static QByteArray staleReply(quint16 transaction, quint16 protocol, quint8 unit, quint8 functionCode,
                                 const QByteArray& pdu)
    {
        QByteArray stale = pdu;
        // Keeps a read reply's shape but fills its register bytes with a fixed pattern; writes
        // become exception 4, other codes a short text. The transaction wraps from 0 to 65535.
        if (functionCode == 3 && stale.size() > 2) {
            for (int i = 2; i < stale.size(); ++i)
                stale[i] = char(i % 2 ? 0xAD : 0xDE);
        } else if (functionCode == 16) {
            stale = exception(functionCode, 4);
        } else {
            stale = QByteArray(1, char(functionCode)) + QByteArrayLiteral("stale");
        }
        return frame(quint16(transaction - 1), protocol, unit, stale);
    }

    static void send(QTcpSocket* socket, const QByteArray& bytes)
    {
        // Drops the bytes for a socket that is gone or no longer connected, so late timers do
        // nothing after a close.
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            return;
        socket->write(bytes);
        socket->flush();
    }

public:
    void closeAll()
    {
        // Accepted sockets are children of the server, so findChildren reaches every one still
        // open.
        const QList<QTcpSocket*> sockets = m_server->findChildren<QTcpSocket*>();
        for (QTcpSocket* socket : sockets)
            socket->close();
        m_buffers.clear();
    }

private:
    FakeModbusSlaveState* m_state;
    // A child, so moveToThread carries the QTcpServer along with this object.
    QTcpServer* m_server = new QTcpServer(this);
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QHash<QTcpSocket*, QByteArray> m_owed;
};

FakeModbusSlave::FakeModbusSlave(QObject* parent)
    : QObject(parent)
    , m_state(new FakeModbusSlaveState)
{}

FakeModbusSlave::~FakeModbusSlave()
{
    // The server is deleted in its own thread, by a blocking call made before the thread quits.
    if (m_thread) {
        FakeModbusSlaveServer* server = m_server;
        QMetaObject::invokeMethod(
            server, [server] { delete server; }, Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
        delete m_thread;
    }
    // The state goes last, once the thread using it has stopped.
    delete m_state;
}

bool FakeModbusSlave::start(const QHostAddress& address, quint16 port)
{
    // A second start() reports the first result without listening again.
    if (m_thread)
        return m_port != 0;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("FakeModbusSlave"));
    m_server = new FakeModbusSlaveServer(m_state);
    m_server->moveToThread(m_thread);
    m_thread->start();
    FakeModbusSlaveServer* server = m_server;
    // Blocking, so m_port is set when start() returns; 0 means listen failed.
    QMetaObject::invokeMethod(
        server, [this, server, address, port] { m_port = server->listen(address, port); },
        Qt::BlockingQueuedConnection);
    return m_port != 0;
}

quint16 FakeModbusSlave::port() const
{
    return m_port;
}

void FakeModbusSlave::addProperty(quint16 number, const Property& property)
{
    QMutexLocker locker(&m_state->lock);
    m_state->properties.insert(number, property);
    // Properties with meta starting 's' get no registers; property 5 holding 1.0f sets register 10
    // to 0x0000 and 11 to 0x3F80.
    if (property.meta.startsWith(QLatin1Char('s')))
        return;
    const quint32 image = imageOf(property.value);
    m_state->registers[quint16(number * 2)] = quint16(image & 0xFFFF);
    m_state->registers[quint16(number * 2 + 1)] = quint16(image >> 16);
}

QVariant FakeModbusSlave::propertyValue(quint16 number) const
{
    QMutexLocker locker(&m_state->lock);
    return m_state->properties.value(number).value;
}

QMap<quint16, FakeModbusSlave::Property> FakeModbusSlave::properties() const
{
    QMutexLocker locker(&m_state->lock);
    return m_state->properties;
}

void FakeModbusSlave::setRegister(quint16 address, quint16 value)
{
    QMutexLocker locker(&m_state->lock);
    m_state->registers[address] = value;
}

quint16 FakeModbusSlave::registerValue(quint16 address) const
{
    QMutexLocker locker(&m_state->lock);
    return m_state->registers.value(address);
}

int FakeModbusSlave::openConnectionCount() const
{
    QMutexLocker locker(&m_state->lock);
    return m_state->openConnections;
}

void FakeModbusSlave::setWriteReplyDelay(int milliseconds)
{
    QMutexLocker locker(&m_state->lock);
    m_state->writeReplyDelay = milliseconds;
}

void FakeModbusSlave::setFaults(const QList<Fault>& faults)
{
    QMutexLocker locker(&m_state->lock);
    // Replaces any faults still queued; each later request takes one from the front.
    m_state->faults = faults;
}

int FakeModbusSlave::pendingFaultCount() const
{
    QMutexLocker locker(&m_state->lock);
    return m_state->faults.size();
}

QList<QByteArray> FakeModbusSlave::requests() const
{
    QMutexLocker locker(&m_state->lock);
    return m_state->requests;
}

int FakeModbusSlave::requestCount() const
{
    QMutexLocker locker(&m_state->lock);
    return m_state->requestCount;
}

void FakeModbusSlave::closeConnections()
{
    // Before start() there is no server and nothing to close.
    if (!m_server)
        return;
    FakeModbusSlaveServer* server = m_server;
    QMetaObject::invokeMethod(
        server, [server] { server->closeAll(); }, Qt::BlockingQueuedConnection);
}

void FakeModbusSlave::setRefusedWriteRegister(int address)
{
    QMutexLocker locker(&m_state->lock);
    m_state->refusedWriteRegister = address;
}

void FakeModbusSlave::setEndlessIterator(bool endless)
{
    QMutexLocker locker(&m_state->lock);
    m_state->endlessIterator = endless;
}

QList<FakeModbusSlave::Request> FakeModbusSlave::requestRecord() const
{
    QMutexLocker locker(&m_state->lock);
    return m_state->record;
}

void FakeModbusSlave::clearRequestRecord()
{
    QMutexLocker locker(&m_state->lock);
    m_state->record.clear();
}
