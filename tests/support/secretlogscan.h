#pragma once

#include <QString>
#include <QStringList>

// Keeps every message the process logs (all categories at debug level) while it exists, and
// passes them on to the handler that was installed before. One at a time per process.
class SecretLogScan
{
public:
    SecretLogScan();
    ~SecretLogScan();
    SecretLogScan(const SecretLogScan&) = delete;
    SecretLogScan& operator=(const SecretLogScan&) = delete;

    QStringList lines() const;
    bool contains(const QString& text) const;

    // The forms in which a secret could show up: plain, percent-encoded, form-encoded and base64.
    static QStringList forms(const QString& secret);
    // The secrets (in any of their forms) found in the captured log.
    QStringList leaked(const QStringList& secrets) const;
};
