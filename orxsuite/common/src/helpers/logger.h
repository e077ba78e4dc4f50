#pragma once

#include <memory>

#include <QDateTime>
#include <QObject>
#include <QString>

class LoggerPrivate;

// Writes every message that passes the logging filter to the program's log file in the
// configuration folder and to the console, and reports warnings and errors as logMessage.
class Logger : public QObject
{
    Q_OBJECT
public:
    explicit Logger(QObject* parent = nullptr, bool timestamped = true);
    ~Logger() override;

    static QString fileName();
    static void removeLogFiles();
    // "<folder>/log_<program>[_<yyyy-MM-dd_zzz>].txt"
    static QString fileNameFor(const QString& folder, const QString& program, const QDateTime& start,
                               bool timestamped);
    static QString programName();
    // Whether lines carry the source context (the function) where the build records it. A
    // per-program choice, off unless the program turns it on: the connector logs without.
    static void setSourceContext(bool recorded);
    static bool sourceContext();

signals:
    // "Warning" or "Error" and the bare message, emitted in the thread that logged.
    void logMessage(QString level, QString message);

private:
    std::unique_ptr<LoggerPrivate> const d;
};
