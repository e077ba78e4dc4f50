#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QObject>
#include <QString>

class QUdpSocket;

// A service on SSDP, as UPnP devices speak it: answers an M-SEARCH for its search target with
// "200 OK" at the searcher's address, on the port its "SEARCHPORT.UPNP.ORG" names (else the port it
// searched from), and announces itself (NOTIFY alive and byebye) on demand. Records every M-SEARCH.
class SsdpResponder : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 ssdpPort = 1900;
    static const QHostAddress groupAddress;

    SsdpResponder(const QString& searchTarget, const QString& usn, QObject* parent = nullptr);
    ~SsdpResponder() override;

    // Joins the SSDP group on networkInterface.
    bool start(const QNetworkInterface& networkInterface);
    void stop();

    // Sends an announcement to the group from source (the interface's own address when null).
    bool notifyAlive(const QHostAddress& source = {});
    bool notifyByebye(const QHostAddress& source = {});

    QList<QByteArray> searches() const { return m_searches; }

    // The datagrams exactly as the responder writes them.
    QByteArray searchResponse() const;
    QByteArray notify(bool alive) const;

signals:
    void searchReceived(const QByteArray& datagram, const QHostAddress& sender);

private:
    void processSearches();
    void answer(const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort);
    bool sendNotify(bool alive, const QHostAddress& source);

    QString m_searchTarget;
    QString m_usn;
    QNetworkInterface m_interface;
    QUdpSocket* m_socket = nullptr;
    QList<QByteArray> m_searches;
};
