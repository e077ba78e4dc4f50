#pragma once

#include <memory>

#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QUrl>

class UrlListenerPeer;
class QIODevice;

class UrlListenerPeerPrivate : public QObject
{
    Q_OBJECT
public:
    // Stream version of the wire format.
    static constexpr int streamVersion = 17;

    enum class Message
    {
        Complete,
        Incomplete,
        TooLarge
    };

    UrlListenerPeerPrivate(UrlListenerPeer* q, const QString& serverName);
    ~UrlListenerPeerPrivate() override;

    // Reads the URL that starts a connection's bytes (a 32-bit big-endian length and the encoded
    // URL, 0xFFFFFFFF for an empty one) in a stream transaction: an incomplete message stays
    // unread until more bytes arrive.
    static Message readMessage(QIODevice* device, QUrl* url);
    static QByteArray encodeMessage(const QUrl& url);

    bool startServer();
    bool sendToServer(const QUrl& url);

    QLocalServer server;
    QString serverName;
    UrlListenerPeer* const q;
    // Held while serving: makes the check of a leftover name and the listen one step.
    std::unique_ptr<QLockFile> lock;
    // Set by startServer(): the name was held or served by another process.
    bool heldElsewhere = false;

public slots:
    void newConnection();
    void readUrl();

private:
    // False when the name is served by a live server or cannot be checked.
    bool claimName();
};
