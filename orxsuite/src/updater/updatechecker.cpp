/*
 * Runs one JSON update query at a time. check() refuses a missing manager or a URL UrlPolicy
 * rejects, else sends a GET with manual redirects and a transfer timeout and keeps the reply;
 * progress aborts it once more than maxReplyBytes arrive or are announced. The manager's finished
 * signal brings the reply to replyFinished, which accepts only a body that passes the error,
 * status, size and JSON checks, then emits finished. Each failure sets errorString before error()
 * is emitted, so a handler can read the cause.
 */
#include "updatechecker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include "helpers/jsontext.h"
#include "helpers/logredaction.h"
#include "helpers/urlpolicy.h"

Q_LOGGING_CATEGORY(lcUpdate, "orx.update")

class UpdateCheckerPrivate
{
public:
    UpdateCheckerPrivate(UpdateChecker* q, const QString& url, QNetworkAccessManager* manager)
        : url(url)
        , manager(manager)
        , q(q)
    {}

    void check();
    void replyFinished(QNetworkReply* finished);
    void fail(const QString& cause);
    void downloadProgress(qint64 received, qint64 total);

    QString url;
    QPointer<QNetworkAccessManager> manager;
    // Non-null while a request runs: check() then does nothing, and only this reply is handled
    // when it ends.
    QPointer<QNetworkReply> reply;
    UpdateChecker* q;
    int transferTimeoutMs = UpdateChecker::defaultTransferTimeoutMs;
    QString errorString;
    // Set by downloadProgress before it aborts, so replyFinished reports the size instead of the
    // abort's network error.
    bool tooLarge = false;
};

void UpdateCheckerPrivate::check()
{
    if (reply)
        return;
    if (!manager) {
        qCWarning(lcUpdate) << "no access manager is available ";
        errorString = QStringLiteral("no access manager is available");
        emit q->error();
        return;
    }
    const QUrl target(url);
    if (!UrlPolicy::isAllowed(target)) {
        qCWarning(lcUpdate).noquote()
            << "the update URL is refused (https, or http to a loopback host only):" << url;
        errorString =
            QStringLiteral("the update URL is refused (https, or http to a loopback host only): ") + url;
        emit q->error();
        return;
    }

    QNetworkRequest request(target);
    // A 3xx answer arrives as it is and is then refused by the status check.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(transferTimeoutMs);
    reply = manager->get(request);
    qCInfo(lcUpdate).noquote() << "start check update  " << url;
    QObject::connect(reply, &QNetworkReply::downloadProgress, q,
                     [this](qint64 received, qint64 total) { downloadProgress(received, total); });
    // The manager's signal brings every reply it finishes, including those of other users of a
    // shared manager, hence the filter at the top of replyFinished.
    QObject::connect(manager, &QNetworkAccessManager::finished, q,
                     [this](QNetworkReply* finished) { replyFinished(finished); });
}

void UpdateCheckerPrivate::fail(const QString& cause)
{
    qCWarning(lcUpdate).noquote() << "while checking for update " << url << " an error is occured :" << cause;
    errorString = QStringLiteral("%1: %2").arg(url, cause);
    emit q->error();
}

void UpdateCheckerPrivate::downloadProgress(qint64 received, qint64 total)
{
    // Aborts when either count exceeds maxReplyBytes: received 1048577 does; total -1 (unknown)
    // with received 900000 does not. tooLarge makes it act once.
    if (!reply || tooLarge ||
        (received <= UpdateChecker::maxReplyBytes && total <= UpdateChecker::maxReplyBytes))
        return;
    tooLarge = true;
    reply->abort();
}

void UpdateCheckerPrivate::replyFinished(QNetworkReply* finished)
{
    if (!finished || finished != reply)
        return;
    // Cleared first so a later check() may start anew; deleteLater keeps the object usable until
    // this function returns.
    reply = nullptr;
    finished->deleteLater();

    const QString tooLong =
        QStringLiteral("the reply is longer than %1 bytes").arg(UpdateChecker::maxReplyBytes);
    // Checked before error(): the abort also finishes the reply with a network error.
    if (tooLarge) {
        fail(tooLong);
        return;
    }

    if (finished->error() != QNetworkReply::NoError) {
        fail(finished->errorString());
        return;
    }
    // Redirects are not followed: a 3xx (or any other non-2xx) answer is a failed check.
    const int status = finished->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299) {
        fail(QStringLiteral("HTTP status %1").arg(status));
        return;
    }

    // At most one byte over the limit is read: a body of exactly 1048576 bytes passes, 1048577
    // fails, whatever the progress check saw.
    const QByteArray body = finished->read(UpdateChecker::maxReplyBytes + 1);
    if (body.size() > UpdateChecker::maxReplyBytes) {
        fail(tooLong);
        return;
    }
    const UpdateChecker::Reply parsed = UpdateChecker::parseReply(body);
    if (!parsed.valid) {
        fail(QStringLiteral("the reply is not a JSON object"));
        return;
    }
    QVariantMap logged = parsed.map;
    if (logged.contains(QStringLiteral("data")))
        logged.insert(QStringLiteral("data"), LogRedaction::describe(parsed.url.toUtf8()));
    qCInfo(lcUpdate) << "update state received " << logged;
    // Emitted for update false as well; the receiver decides what a false or blank answer means.
    emit q->finished(parsed.update, parsed.url, parsed.checksum);
}

UpdateChecker::UpdateChecker(const QString& url, QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent)
    , d(new UpdateCheckerPrivate(this, url, manager))
{}

UpdateChecker::~UpdateChecker()
{
    // Forgotten before the abort, so its finished signal is ignored.
    if (QNetworkReply* running = d->reply) {
        d->reply = nullptr;
        running->abort();
        running->deleteLater();
    }
}

QString UpdateChecker::errorString() const
{
    return d->errorString;
}

void UpdateChecker::setTransferTimeout(int ms)
{
    d->transferTimeoutMs = ms;
}

UpdateChecker::Reply UpdateChecker::parseReply(const QByteArray& body)
{
    Reply reply;
    QJsonParseError parseError;
    const QJsonDocument document = JsonText::parse(body, &parseError);
    // Bad JSON or a non-object leaves valid false and every other field at its default.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return reply;
    const QJsonObject object = document.object();
    reply.valid = true;
    reply.map = object.toVariantMap();
    // A key of another type counts as missing.
    reply.update = object.value(QStringLiteral("update")).toBool(false);
    // A data or checksum value that is not a string gives an empty string.
    reply.url = object.value(QStringLiteral("data")).toString();
    reply.checksum = object.value(QStringLiteral("checksum")).toString();
    return reply;
}

void UpdateChecker::check()
{
    d->check();
}
