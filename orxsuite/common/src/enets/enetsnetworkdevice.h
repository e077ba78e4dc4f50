#pragma once

#include <memory>

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QObject>

class EnetsNetworkDevicePrivate;

// The request and response sockets the discovery peer keeps for one interface.
class EnetsNetworkDevice : public QObject
{
    Q_OBJECT
public:
    // interfaceIndex is the interface requests leave by (0: left to the routing table).
    explicit EnetsNetworkDevice(const QNetworkAddressEntry& entry, int interfaceIndex = 0,
                                QObject* parent = nullptr);
    ~EnetsNetworkDevice() override;

    bool bind(quint16 requestPort, quint16 responsePort);
    bool rebind(const QNetworkAddressEntry& entry, quint16 requestPort, quint16 responsePort);
    // Sends the datagram to destination at the port the request socket is bound to.
    void send(const QByteArray& datagram,
              const QHostAddress& destination = QHostAddress(QHostAddress::Broadcast));

    QNetworkAddressEntry addressEntry() const;
    int interfaceIndex() const;
    void setInterfaceIndex(int interfaceIndex);

signals:
    // One answer datagram with its sender and the address it was sent to (null when unknown).
    void response(const QByteArray& response, const QHostAddress& sender, const QHostAddress& destination);

private:
    std::unique_ptr<EnetsNetworkDevicePrivate> const d;
};
