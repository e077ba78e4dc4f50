#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

// A Modbus master on a plain socket that the test's own event loop serves, so a slave living
// on the same thread keeps answering while the test waits.
class RawMaster
{
public:
    explicit RawMaster(quint16 port) { m_socket.connectToHost(QHostAddress::LocalHost, port); }
    bool connected() { return m_socket.waitForConnected(30000); }
    void send(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    // Waits until `size` bytes arrived and returns them (fewer on a time-out).
    QByteArray receive(int size)
    {
        (void)QTest::qWaitFor([&] { return m_received.size() + m_socket.bytesAvailable() >= size; }, 30000);
        m_received += m_socket.readAll();
        const QByteArray bytes = m_received.left(size);
        m_received.remove(0, size);
        return bytes;
    }
    QTcpSocket& socket() { return m_socket; }

    // A request frame with unit 0xFF.
    static QByteArray frame(quint16 transaction, quint8 functionCode, const QByteArray& data)
    {
        QByteArray bytes;
        const int length = 2 + data.size();
        bytes.append(char(transaction >> 8)).append(char(transaction & 0xFF));
        bytes.append(char(0)).append(char(0));
        bytes.append(char(length >> 8)).append(char(length & 0xFF));
        bytes.append(char(0xFF)).append(char(functionCode)).append(data);
        return bytes;
    }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};
