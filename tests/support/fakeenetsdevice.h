#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

class QUdpSocket;

// A device on the discovery protocol, as the devices speak it: answers "D" and "G" requests,
// records every request ("P" and "A" included) and changes nothing on them. Answers always carry
// a real network address.
class FakeEnetsDevice : public QObject
{
    Q_OBJECT
public:
    using Values = QList<QPair<QString, QString>>;

    explicit FakeEnetsDevice(QObject* parent = nullptr);
    ~FakeEnetsDevice() override;

    void setHardwareAddress(const QString& hardwareAddress);
    QString hardwareAddress() const { return m_hardwareAddress; }
    // The address of the discover answer and of the value "addr1".
    void setIpAddress(const QString& ipAddress);
    void setName(const QString& name);
    void setDescription(const QString& description);
    // The value keeps its place when it exists, else it is appended to the get answer.
    void setValue(const QString& name, const QString& value);
    void clearValues();
    Values values() const { return m_values; }
    // Where answers go; 255.255.255.255 unless a test sets a loopback broadcast address.
    void setReplyAddress(const QHostAddress& address);

    // Listens for requests on bindAddress (the unspecified address receives broadcasts).
    bool start(quint16 requestPort, quint16 responsePort,
               const QHostAddress& bindAddress = QHostAddress(QHostAddress::AnyIPv4));
    void stop();

    QList<QByteArray> requests() const { return m_requests; }
    QList<QByteArray> requests(char kind) const;
    QList<QHostAddress> requestSenders() const { return m_senders; }
    void clearRequests();

    // The answers exactly as devices write them.
    static QByteArray discoverAnswer(const QString& hardwareAddress, const QString& ipAddress,
                                     const QString& name, const QString& description);
    static QByteArray getAnswer(const QString& hardwareAddress, const Values& values);

signals:
    void requestReceived(const QByteArray& datagram, const QHostAddress& sender);

private:
    void processRequests();
    void drainResponses();
    void reply(const QByteArray& datagram, uint interfaceIndex);

    QString m_hardwareAddress;
    QString m_ipAddress;
    QString m_name;
    QString m_description;
    Values m_values;
    QHostAddress m_replyAddress;
    quint16 m_responsePort = 0;
    QUdpSocket* m_requestSocket = nullptr;
    QUdpSocket* m_responseSocket = nullptr;
    QList<QByteArray> m_requests;
    QList<QHostAddress> m_senders;
};
