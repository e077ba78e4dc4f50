/*
 * Serves the update check and one setup download over HTTP on loopback. The server and the Handler
 * live on m_thread, while the setters and queries run on the test's thread. Every field they share
 * is read and written under m_lock. Every request URL is recorded, and each request gets the
 * Answer configured for its path; any other path gets 404. Stalled responses are held until
 * release(), which runs on the service thread through a blocking call. start must come before url,
 * port or release.
 */
#include "fakeupdateservice.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include "http/qhttprequest.h"
#include "http/qhttpresponse.h"
#include "http/qhttpserver.h"

// Lives on the service's thread with the server and answers there.
class FakeUpdateService::Handler : public QObject
{
public:
    explicit Handler(FakeUpdateService* service)
        : m_service(service)
    {}

    void handle(QHttpRequest* request, QHttpResponse* response)
    {
        const QString path = request->url().path();
        // Any path other than "/update" or the configured setup path keeps NotFound.
        Answer answer = Answer::NotFound;
        {
            QMutexLocker locker(&m_service->m_lock);
            m_service->m_requests.append(request->url());
            if (path == QLatin1String("/update"))
                answer = m_service->m_checkAnswer;
            else if (!m_service->m_setupPath.isEmpty() && path == m_service->m_setupPath)
                answer = m_service->m_setupAnswer;
            // Counted under the lock so that stalledCount sees the stall as soon as the request is
            // recorded.
            if (answer == Answer::Stall)
                ++m_service->m_stalled;
        }
        if (answer == Answer::Stall) {
            // The QPointer becomes null if the response object is destroyed before release, and
            // release skips it.
            m_stalled.append({QPointer<QHttpResponse>(response), path});
            return;
        }
        respond(response, path, answer);
    }

    void release()
    {
        // The list is emptied before answering, so each stalled response is answered at most once.
        const auto stalled = m_stalled;
        m_stalled.clear();
        for (const auto& entry : stalled) {
            if (entry.first)
                respond(entry.first, entry.second, Answer::Normal);
        }
        QMutexLocker locker(&m_service->m_lock);
        // Reset to zero even when some stalled responses were skipped as gone.
        m_service->m_stalled = 0;
    }

private:
    void respond(QHttpResponse* response, const QString& path, Answer answer)
    {
        switch (answer) {
        case Answer::NotFound:
        // handle never passes Stall here and release passes Normal, so this arm answers only a
        // direct call with Stall.
        case Answer::Stall:
            // No body: the client sees the error alone.
            response->setStatusCode(404);
            response->end();
            return;
        case Answer::NotJson:
            response->addHeader("content-type", "text/html");
            response->end("<html>maintenance</html>");
            return;
        case Answer::Redirect:
            // With the normal body, so that only the status tells a redirect apart.
            response->setStatusCode(302);
            // An absolute URL to "/moved"; a follow-up request there gets 404 unless the setup
            // path is "/moved".
            response->addHeader("location", m_service->url(FakeUpdateService::redirectTarget()).toUtf8());
            break;
        case Answer::Normal:
            break;
        }
        // Any path other than "/update" that reaches here is the setup path, because the NotFound
        // arm returned earlier.
        QMutexLocker locker(&m_service->m_lock);
        if (path == QLatin1String("/update")) {
            response->addHeader("content-type", "application/json");
            response->end(m_service->m_checkReply);
        } else {
            response->addHeader("content-type", "application/octet-stream");
            response->end(m_service->m_setup);
        }
    }

    FakeUpdateService* m_service;
    QList<QPair<QPointer<QHttpResponse>, QString>> m_stalled;
};

FakeUpdateService::FakeUpdateService()
{
    m_thread.setObjectName(QStringLiteral("FakeUpdateService"));
}

FakeUpdateService::~FakeUpdateService()
{
    if (m_thread.isRunning()) {
        // The server is deleted on its own thread before the loop quits; the handler is deleted
        // only after the thread has stopped.
        QMetaObject::invokeMethod(
            m_handler, [this]() { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    // Also reached when start was never called; m_handler is then null.
    delete m_handler;
}

bool FakeUpdateService::start()
{
    m_server = new QHttpServer;
    m_handler = new Handler(this);
    // Both objects move before the thread runs, so every event for them is handled there.
    m_server->moveToThread(&m_thread);
    m_handler->moveToThread(&m_thread);
    m_thread.start();
    bool listening = false;
    // Blocking, so listening and m_port are set before start returns; port 0 asks for any free
    // port.
    QMetaObject::invokeMethod(
        m_server,
        [this, &listening]() {
            listening = m_server->listen(QHostAddress::LocalHost, 0,
                                         [this](QHttpRequest* request, QHttpResponse* response) {
                                             m_handler->handle(request, response);
                                         });
            m_port = m_server->serverPort();
        },
        Qt::BlockingQueuedConnection);
    return listening;
}

QString FakeUpdateService::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

void FakeUpdateService::setCheckReply(const QByteArray& body)
{
    QMutexLocker locker(&m_lock);
    m_checkReply = body;
}

void FakeUpdateService::setCheckAnswer(Answer answer)
{
    QMutexLocker locker(&m_lock);
    m_checkAnswer = answer;
}

void FakeUpdateService::setSetup(const QString& path, const QByteArray& bytes)
{
    QMutexLocker locker(&m_lock);
    m_setupPath = path;
    m_setup = bytes;
}

void FakeUpdateService::setSetupAnswer(Answer answer)
{
    QMutexLocker locker(&m_lock);
    m_setupAnswer = answer;
}

void FakeUpdateService::release()
{
    QMetaObject::invokeMethod(
        m_handler, [this]() { m_handler->release(); }, Qt::BlockingQueuedConnection);
}

QList<QUrl> FakeUpdateService::requests() const
{
    QMutexLocker locker(&m_lock);
    return m_requests;
}

int FakeUpdateService::stalledCount() const
{
    QMutexLocker locker(&m_lock);
    return m_stalled;
}

QByteArray FakeUpdateService::checkReply(bool update, const QString& data, const QString& checksum)
{
    // checkReply(true, "u", QString()) gives {"update":true,"data":"u"}; an empty but non-null
    // text still adds its key.
    QJsonObject object{{QStringLiteral("update"), update}};
    if (!data.isNull())
        object.insert(QStringLiteral("data"), data);
    if (!checksum.isNull())
        object.insert(QStringLiteral("checksum"), checksum);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString FakeUpdateService::sha256(const QByteArray& bytes)
{
    // 64 lowercase hex digits.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}
