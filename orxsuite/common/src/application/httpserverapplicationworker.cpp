#include "application/httpserverapplicationworker.h"

#include <QLoggingCategory>

#include "http/qhttpserver.h"
#include "http/qhttpserver_p.h"

HttpServerApplicationWorker::HttpServerApplicationWorker(int port, QObject* parent)
    : QObject(parent)
    , m_server(new QHttpServer(this))
    , m_port(port)
    , m_configuredPort(port)
{}

void HttpServerApplicationWorker::setRequestHandler(
    std::function<void(QHttpRequest*, QHttpResponse*)> handler)
{
    m_handler = std::move(handler);
}

void HttpServerApplicationWorker::start()
{
    // Without a handler the server answers every request with 404.
    const bool listening = m_server->listen(QHostAddress::Any, quint16(m_configuredPort), m_handler);
    m_port = listening ? int(m_server->serverPort()) : 0;
    if (!listening) {
        qCWarning(lcQHttpServer) << "http server cannot listen on port" << m_configuredPort << ":"
                                 << m_server->errorString();
        return;
    }
    qCDebug(lcQHttpServer) << " http server accessible on: "
                           << QStringLiteral("http://localhost:%1").arg(m_port);
    emit started(m_port);
}

void HttpServerApplicationWorker::stop()
{
    // Runs on the ending server thread: open connections and their timers go here, not later from
    // the thread that deletes the worker.
    m_server->stopListening();
    delete m_server;
    m_server = new QHttpServer(this);
}
