#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVector>

class QThread;
class FakeModbusSlaveServer;
struct FakeModbusSlaveState;

// A Modbus TCP slave on loopback speaking the maker's dialect, serving from a thread of its own:
// function codes 3 and 16 over a register table, 100 to 103 (property name, descriptor, storage
// class, text value) and 104 (text write) over a property table, and the property-list iterator.
// Strict as a device: the iterator at 8002 answers 0xFFFF until 0, 0 was written to 8002-8003 and
// then 0xC275, 10 to 8000-8001, in that order, and then gives the property numbers in ascending
// order and 0xFFFF at the end; a code-16 request whose byte count is not twice its count, and a
// code-3 request for other than 2 registers at a property's address, get an exception reply.
// Scripted faults make it misbehave on the next requests, one fault per request.
class FakeModbusSlave : public QObject
{
    Q_OBJECT
public:
    enum Fault
    {
        NoFault,
        SplitReply,       // the reply in three TCP segments, 50 ms apart, cut inside the header
        StaleReply,       // a reply of an older transaction first, the real one 100 ms later
        StaleReplyInline, // a reply of an older transaction and the real one in one segment
        ExceptionReply,   // the function code with the exception bit and exception code 2
        Silence,          // no reply at all
        CloseConnection,  // the connection is closed instead of a reply
        ShortLength,      // the length field counts one byte less than the reply has
        InvalidLength,    // a length field of 0
        ShortCount,       // a register reply one register short (byte count and length to match)
        TrailingByte,     // one byte more after the reply's data (length to match)
        LatePartialReply, // the first three bytes of the reply 10.5 s late, the rest never
        DuplicateSplit,   // the reply and two bytes of a copy of it, the copy's rest before the next reply
    };

    struct Property
    {
        QString name;
        QString meta;
        QString type;
        QVariant value;          // a number (its 32-bit image in registers 2N, 2N+1) or a text
        bool keepsValue = false; // writes are acknowledged and ignored
    };

    // One request as received: function code, start address (2N for the text codes), register
    // count and the values written (code 16) or the text's bytes (code 104, one per value).
    struct Request
    {
        quint8 functionCode = 0;
        quint16 address = 0;
        quint16 count = 0;
        QVector<quint16> values;
        bool operator==(const Request& other) const
        {
            return functionCode == other.functionCode && address == other.address && count == other.count &&
                   values == other.values;
        }
    };

    explicit FakeModbusSlave(QObject* parent = nullptr);
    ~FakeModbusSlave() override;

    // Listens on the given loopback address and port (0: a free one).
    bool start(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 port() const;

    void addProperty(quint16 number, const Property& property);
    QVariant propertyValue(quint16 number) const;
    // Every property by number, as added (a numeric value as added, not as written since).
    QMap<quint16, Property> properties() const;
    void setRegister(quint16 address, quint16 value);
    quint16 registerValue(quint16 address) const;

    void setFaults(const QList<Fault>& faults);
    // Scripted faults that no request has used yet.
    int pendingFaultCount() const;
    // Answers every code-16 write this late (the write itself takes effect at once); 0: at once.
    void setWriteReplyDelay(int milliseconds);
    // An exception reply to every write at this register (a mutex another client holds); -1: none.
    void setRefusedWriteRegister(int address);
    // The iterator starts over at the end instead of answering 0xFFFF.
    void setEndlessIterator(bool endless);
    // Every request since start or the last clear, in order, without limit.
    QList<Request> requestRecord() const;
    void clearRequestRecord();
    // Connections accepted and not yet closed by either side.
    int openConnectionCount() const;
    // Closes every open connection from the slave's side.
    void closeConnections();
    // Every request frame received so far (the latest 64), and their number.
    QList<QByteArray> requests() const;
    int requestCount() const;

private:
    FakeModbusSlaveState* m_state;
    QThread* m_thread = nullptr;
    FakeModbusSlaveServer* m_server = nullptr;
    quint16 m_port = 0;
};
