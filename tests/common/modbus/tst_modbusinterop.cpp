/*
 * Runs ModbusTcpMaster against a libmodbus server on loopback, so its frames meet another
 * implementation and not fixtures. LibmodbusServer must be started before the master connects to
 * its port. The test sets and reads the server's registers directly, in the same map the server
 * thread answers from.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <modbus/modbus.h>

#include <QtTest>

#include "modbus/modbustcpmaster.h"

// An independent server: libmodbus answering function codes 3 and 16 from its own register map,
// one connection at a time on a thread of its own.
class LibmodbusServer
{
public:
    static constexpr int registerCount = 1000;

    bool start()
    {
        // Port 0 lets the system choose a free port; getsockname reads which one.
        m_context = modbus_new_tcp("127.0.0.1", 0);
        m_mapping = modbus_mapping_new(0, 0, registerCount, 0);
        if (!m_context || !m_mapping)
            return false;
        // Backlog 1: a single client is expected.
        m_listenSocket = modbus_tcp_listen(m_context, 1);
        if (m_listenSocket < 0)
            return false;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (getsockname(m_listenSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
        return true;
    }

    ~LibmodbusServer()
    {
        // Shutting down the listening socket ends an accept still waiting for a client, so the
        // join can return.
        if (m_listenSocket >= 0)
            ::shutdown(m_listenSocket, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_listenSocket >= 0)
            ::close(m_listenSocket);
        if (m_mapping)
            modbus_mapping_free(m_mapping);
        if (m_context) {
            modbus_close(m_context);
            modbus_free(m_context);
        }
    }

    quint16 port() const { return m_port; }
    uint16_t* registers() { return m_mapping->tab_registers; }

private:
    void serve()
    {
        int listenSocket = m_listenSocket;
        // One client: the master under test.
        if (modbus_tcp_accept(m_context, &listenSocket) < 0)
            return;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            // 0 means libmodbus ignored the query and the loop waits for the next one; a negative
            // value, as when the client closes, ends the thread.
            const int size = modbus_receive(m_context, query);
            if (size > 0)
                modbus_reply(m_context, query, size, m_mapping);
            else if (size < 0)
                break;
        }
    }

    modbus_t* m_context = nullptr;
    modbus_mapping_t* m_mapping = nullptr;
    int m_listenSocket = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

class TestModbusInterop : public QObject
{
    Q_OBJECT
private slots:
    void readAndWriteAgainstLibmodbus();
};

void TestModbusInterop::readAndWriteAgainstLibmodbus()
{
    LibmodbusServer server;
    QVERIFY(server.start());
    // Set before the master connects, while the server thread has no client to answer yet.
    server.registers()[10] = 0xA8C0;
    server.registers()[11] = 0x0101;

    ModbusTcpMaster master;
    QSignalSpy connected(&master, &ModbusTcpMaster::connected);
    master.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(connected.wait(5000));

    bool error = false;
    QCOMPARE(master.readHoldingRegisters(10, 2, &error), (QVector<quint16>{0xA8C0, 0x0101}));
    QVERIFY(!error);

    const QVector<quint16> values{0x0000, 0xFFFF, 0x1234, 0x8001, 42};
    master.writeMultipleRegisters(500, values, &error);
    QVERIFY(!error);
    // Read from the server's map after the write has been answered.
    for (int i = 0; i < values.size(); ++i)
        QCOMPARE(server.registers()[500 + i], values.at(i));
    QCOMPARE(master.readHoldingRegisters(500, quint16(values.size()), &error), values);
    QVERIFY(!error);

    // The largest requests of either code.
    QVector<quint16> many(123);
    for (int i = 0; i < many.size(); ++i)
        many[i] = quint16(i * 517);
    master.writeMultipleRegisters(700, many, &error);
    QVERIFY(!error);
    QCOMPARE(master.readHoldingRegisters(700, 123, &error), many);
    QVERIFY(!error);
    // 125 is the most function 3 reads at once, 123 the most function 16 writes; the last two
    // registers here were never written, so only the count is checked.
    QCOMPARE(master.readHoldingRegisters(700, 125, &error).size(), 125);

    // libmodbus answers an address outside its map with an exception.
    error = false;
    // A read answered with an exception gives an empty result but leaves the flag clear, while a
    // refused write sets it.
    QVERIFY(master.readHoldingRegisters(LibmodbusServer::registerCount, 2, &error).isEmpty());
    QVERIFY(!error);
    master.writeMultipleRegisters(LibmodbusServer::registerCount, {1}, &error);
    QVERIFY(error);
    // Closing makes modbus_receive fail on the server, so its thread ends before the destructor
    // joins it.
    master.close();
}

QTEST_GUILESS_MAIN(TestModbusInterop)
#include "tst_modbusinterop.moc"
