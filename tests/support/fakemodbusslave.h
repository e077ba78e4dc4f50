#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

class QThread;
class FakeModbusSlaveServer;
struct FakeModbusSlaveState;

// A Modbus TCP slave on loopback speaking the maker's dialect, serving from a thread of its own:
// function codes 3 and 16 over a register table, 100 to 103 (property name, descriptor, storage
// class, text value) and 104 (text write) over a property table, and the property-list iterator
// (command 0xC275 to register 8000 starts a walk, each read of 8002 gives the next number, 0xFFFF
// at the end). Scripted faults make it misbehave on the next requests, one fault per request.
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
    };

    struct Property
    {
        QString name;
        QString meta;
        QString type;
        QVariant value; // a number (its 32-bit image in registers 2N, 2N+1) or a text
    };

    explicit FakeModbusSlave(QObject* parent = nullptr);
    ~FakeModbusSlave() override;

    // Listens on 127.0.0.1 on a free port.
    bool start();
    quint16 port() const;

    void addProperty(quint16 number, const Property& property);
    QVariant propertyValue(quint16 number) const;
    void setRegister(quint16 address, quint16 value);
    quint16 registerValue(quint16 address) const;

    void setFaults(const QList<Fault>& faults);
    // Every request frame received so far (the latest 64), and their number.
    QList<QByteArray> requests() const;
    int requestCount() const;

private:
    FakeModbusSlaveState* m_state;
    QThread* m_thread = nullptr;
    FakeModbusSlaveServer* m_server = nullptr;
    quint16 m_port = 0;
};
