#include "application/httpserverapplication.h"
#include "application/httpserverapplication_p.h"
#include "application/httpserverapplicationworker.h"

#include <QLoggingCategory>
#include <QThread>

#include "http/qhttpserver.h"
#include "http/qhttpserver_p.h"


HttpServerApplicationWorker::HttpServerApplicationWorker(int port, QObject* parent)
    : QObject(parent)
    , m_server(new QHttpServer(this))
    , m_port(port)
    , m_configuredPort(port)
{
}

void HttpServerApplicationWorker::setRequestHandler(std::function<void(QHttpRequest*, QHttpResponse*)> handler)
{
    m_handler = std::move(handler);
}

void HttpServerApplicationWorker::start()
{
    // Without a handler the server answers every request with 404.
    const bool listening = m_server->listen(QHostAddress::Any, quint16(m_configuredPort), m_handler);
    m_port = listening ? int(m_server->serverPort()) : 0;
    if (!listening) {
        qCWarning(lcQHttpServer) << "http server cannot listen on port" << m_configuredPort << ":" << m_server->errorString();
        return;
    }
    qCDebug(lcQHttpServer) << " http server accessible on: " << QStringLiteral("http://localhost:%1").arg(m_port);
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

HttpServerApplicationPrivate::HttpServerApplicationPrivate(HttpServerApplication* q)
    : OrxApplicationPrivate(q)
{
}

HttpServerApplicationPrivate::~HttpServerApplicationPrivate()
{
    // The thread has ended in stop(): the worker can go at once.
    if (thread && thread->isRunning()) {
        thread->quit();
        thread->wait();
    }
    delete worker;
}

void HttpServerApplicationPrivate::setUp(int port)
{
    thread = new QThread(this);
    thread->setObjectName(QStringLiteral("HttpServerApplication"));
    worker = new HttpServerApplicationWorker(port);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &HttpServerApplicationWorker::start);
    connect(thread, &QThread::finished, worker, &HttpServerApplicationWorker::stop);
    connect(worker, &HttpServerApplicationWorker::started, static_cast<HttpServerApplication*>(q_ptr),
            &HttpServerApplication::started);
}

HttpServerApplication::HttpServerApplication(QObject* coreApplication, const QString& name, int port,
                                             QObject* parent)
    : HttpServerApplication(new HttpServerApplicationPrivate(this), coreApplication, name, port, parent)
{
}

HttpServerApplication::HttpServerApplication(HttpServerApplicationPrivate* d, QObject* coreApplication,
                                             const QString& name, int port, QObject* parent)
    : OrxApplication(d, coreApplication, name, parent)
{
    d->setUp(port);
}

HttpServerApplication::~HttpServerApplication() = default;

void HttpServerApplication::start()
{
    OrxApplication::start();
    static_cast<HttpServerApplicationPrivate*>(d_ptr)->thread->start(QThread::InheritPriority);
}

void HttpServerApplication::stop()
{
    OrxApplication::stop();
    auto* d = static_cast<HttpServerApplicationPrivate*>(d_ptr);
    d->thread->quit();
    d->thread->wait();
}

void HttpServerApplication::setRequestHandler(RequestHandler handler)
{
    static_cast<HttpServerApplicationPrivate*>(d_ptr)->worker->setRequestHandler(std::move(handler));
}

int HttpServerApplication::port() const
{
    return static_cast<HttpServerApplicationPrivate*>(d_ptr)->worker->port();
}
