#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QUrl>

class UrlListenerPeerPrivate;

// The simulator's single-instance guard and command inbox: serves a local socket under its name
// (a socket file under TMPDIR, owner-only) and takes one URL per connection.
class UrlListenerPeer : public QObject
{
    Q_OBJECT
public:
    // Largest message taken; a longer one drops the connection.
    static constexpr int maxMessageSize = 64 * 1024;
    static constexpr int connectTimeoutMs = 30000;
    static constexpr int writeTimeoutMs = 30000;

    UrlListenerPeer(QObject* parent, const QString& serverName);
    ~UrlListenerPeer() override;

    // The peer registered under the name, or none.
    static UrlListenerPeer* instance(const QString& serverName);

    // Starts serving the name; false when it is served elsewhere or cannot be served.
    bool listen();

    enum class Start
    {
        Serving,
        HandedOver,
        // Another process holds the name and took no URL within the time-out.
        HeldElsewhere,
        // The name cannot be served here, and no other process holds it.
        Failed
    };
    // Hands the URL to the instance that serves the name, else serves it. An instance that holds
    // the name but does not serve it yet (it is starting) is tried again until timeoutMs.
    Start serveOrHandOver(const QUrl& url, int timeoutMs = connectTimeoutMs);

public slots:
    // Sends the URL to whoever serves the name; true when it was handed over.
    bool sendUrl(const QUrl& url);

signals:
    void urlReceived(const QUrl& url);

private:
    std::unique_ptr<UrlListenerPeerPrivate> const d;
};
