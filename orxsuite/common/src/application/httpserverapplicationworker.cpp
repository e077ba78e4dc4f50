/*
 * Runs one QHttpServer per listen address, all at one port, and reports the bound port. start()
 * calls listenAll() up to portAttempts times. With a configured port of 0 the first address picks
 * a free port and every later address must bind that same one, so a clash on a later address makes
 * listenAll close everything and ask for a retry. m_servers holds the listening servers;
 * closeAll() stops and deletes them, and stop() does this on the server thread.
 */
#include "application/httpserverapplicationworker.h"

#include <QLoggingCategory>

#include "http/qhttpserver.h"
#include "http/qhttpserver_p.h"

// m_port starts as the configured port so port() reports it before start; start() later overwrites
// it with the bound port or 0.
HttpServerApplicationWorker::HttpServerApplicationWorker(int port, QObject* parent)
    : QObject(parent)
    , m_port(port)
    , m_configuredPort(port)
{}

void HttpServerApplicationWorker::setRequestHandler(
    std::function<void(QHttpRequest*, QHttpResponse*)> handler)
{
    m_handler = std::move(handler);
}

void HttpServerApplicationWorker::setListenAddresses(const QList<QHostAddress>& addresses)
{
    m_addresses = addresses;
}

bool HttpServerApplicationWorker::listenAll(quint16 port, QString* error, bool* retry)
{
    const QList<QHostAddress> addresses =
        m_addresses.isEmpty() ? QList<QHostAddress>{QHostAddress(QHostAddress::Any)} : m_addresses;
    *retry = false;
    for (const QHostAddress& address : addresses) {
        auto* server = new QHttpServer(this);
        // Without a handler the server answers every request with 404.
        if (server->listen(address, port, m_handler)) {
            // Port 0 asks the first server for a free port; adopting it makes every later address
            // bind that same port. For example, the first gets 51234, so the rest try 51234.
            if (port == 0)
                port = server->serverPort();
            m_servers.append(server);
            continue;
        }
        const QAbstractSocket::SocketError kind = server->socketError();
        const QString reason = server->errorString();
        delete server;
        // A missing address is tolerated only when there are other addresses; with a single
        // address it falls through and fails.
        if (kind == QAbstractSocket::SocketAddressNotAvailableError && addresses.size() > 1) {
            qCDebug(lcQHttpServer).noquote()
                << "http server: no address" << address.toString() << "on this machine, listening without it";
            continue;
        }
        // Another port may suit every address when the first one chose it.
        *retry = kind == QAbstractSocket::AddressInUseError && m_configuredPort == 0 && !m_servers.isEmpty();
        *error = address.toString() + QStringLiteral(" ") + reason;
        // Partial success is undone, so no server keeps listening once any address has failed.
        closeAll();
        return false;
    }
    // Reached when every address was skipped as unavailable on this machine.
    if (m_servers.isEmpty()) {
        *error = QStringLiteral("no listening address on this machine");
        return false;
    }
    return true;
}

void HttpServerApplicationWorker::start()
{
    QString error;
    bool retry = false;
    bool listening = false;
    for (int attempt = 0; attempt < portAttempts && !listening; ++attempt) {
        listening = listenAll(quint16(m_configuredPort), &error, &retry);
        if (!retry)
            break;
    }
    // After a failed run m_port is 0, so port() tells a failed listen apart from the configured
    // port.
    m_port = listening ? int(m_servers.first()->serverPort()) : 0;
    if (!listening) {
        qCWarning(lcQHttpServer).noquote()
            << "http server cannot listen on port" << m_configuredPort << ":" << error;
        return;
    }
    qCDebug(lcQHttpServer) << " http server accessible on: "
                           << QStringLiteral("http://localhost:%1").arg(m_port);
    emit started(m_port);
}

void HttpServerApplicationWorker::closeAll()
{
    for (QHttpServer* server : qAsConst(m_servers)) {
        server->stopListening();
        delete server;
    }
    m_servers.clear();
}

void HttpServerApplicationWorker::stop()
{
    // Runs on the ending server thread: open connections and their timers go here, not later from
    // the thread that deletes the worker.
    closeAll();
}
