#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class QObject;

// A line the scan must have seen for its leak check to mean anything, and the test function that
// always writes it.
struct ScannedLine
{
    const char* function;
    const char* text;
};

// Keeps every message the process logs (all categories at debug level) while it exists, and
// passes them on to the handler that was installed before. One at a time per process.
class SecretLogScan
{
public:
    // expected: checked after the function that writes each, so that every function passes when
    // run alone.
    explicit SecretLogScan(const QList<ScannedLine>& expected = {});
    ~SecretLogScan();
    SecretLogScan(const SecretLogScan&) = delete;
    SecretLogScan& operator=(const SecretLogScan&) = delete;

    QStringList lines() const;
    bool contains(const QString& text) const;

    // The functions of the expected lines that test does not have.
    QStringList unknownFunctions(const QObject& test) const;
    // From init(): the lines logged from here on are the test function's.
    void startFunction();
    // From cleanup(): the expected lines of the test function under way that it has not logged.
    QStringList missed() const;

    // The forms in which a secret could show up: plain, percent-encoded, form-encoded and base64.
    static QStringList forms(const QString& secret);
    // The secrets (in any of their forms) found in the captured log.
    QStringList leaked(const QStringList& secrets) const;

private:
    QList<ScannedLine> m_expected;
    int m_firstLine = 0;
};
