#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QUrl>

class QHttpServer;

// The update service on loopback, served on its own thread (so tests may block on a process):
// "/update" answers the check, one path serves the setup's bytes, every request is recorded.
// Each of the two can instead answer 404, a body that is not JSON, a redirect (carrying the normal
// body), or stall until release().
class FakeUpdateService
{
public:
    enum class Answer
    {
        Normal,
        NotFound,
        NotJson,
        Redirect,
        Stall
    };

    FakeUpdateService();
    ~FakeUpdateService();

    bool start();
    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port><path>"
    QString url(const QString& path) const;

    void setCheckReply(const QByteArray& body);
    void setCheckAnswer(Answer answer);
    void setSetup(const QString& path, const QByteArray& bytes);
    void setSetupAnswer(Answer answer);
    // Answers the stalled requests as Normal would.
    void release();

    QList<QUrl> requests() const;
    int stalledCount() const;

    // Redirects point here; nothing serves it.
    static QString redirectTarget() { return QStringLiteral("/moved"); }
    static QByteArray checkReply(bool update, const QString& data, const QString& checksum);
    static QString sha256(const QByteArray& bytes);

private:
    QThread m_thread;
    QHttpServer* m_server = nullptr;
    quint16 m_port = 0;

    mutable QMutex m_lock;
    QByteArray m_checkReply;
    Answer m_checkAnswer = Answer::Normal;
    QString m_setupPath;
    QByteArray m_setup;
    Answer m_setupAnswer = Answer::Normal;
    QList<QUrl> m_requests;
    int m_stalled = 0;

    class Handler;
    Handler* m_handler = nullptr;
};

Q_DECLARE_METATYPE(FakeUpdateService::Answer)
