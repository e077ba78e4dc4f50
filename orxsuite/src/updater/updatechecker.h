#pragma once

#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

class QNetworkAccessManager;
class UpdateCheckerPrivate;

// Asks the update service with one GET whether a newer setup exists and where it lies.
// finished() carries the answer; error() says the check failed (refused URL, network or HTTP
// error, a redirect, a time-out, a reply over maxReplyBytes or not a JSON object).
class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    // The service's reply as read from its body.
    struct Reply
    {
        bool valid = false; // the body is a JSON object
        bool update = false;
        QString url;
        QString checksum;
        QVariantMap map;
    };

    UpdateChecker(const QString& url, QNetworkAccessManager* manager, QObject* parent = nullptr);
    ~UpdateChecker() override;

    // A longer reply is refused: a real one is a few hundred bytes.
    static constexpr qint64 maxReplyBytes = 1024 * 1024;
    static constexpr int defaultTransferTimeoutMs = 60000;
    // A request that transfers nothing for this long fails.
    void setTransferTimeout(int ms);

    static Reply parseReply(const QByteArray& body);

    // Why the check failed, for the console; empty before a failure.
    QString errorString() const;

public slots:
    void check();

signals:
    void finished(bool doUpdate, QString url, QString checksum);
    void error();

private:
    friend class UpdateCheckerPrivate;
    std::unique_ptr<UpdateCheckerPrivate> const d;
};
