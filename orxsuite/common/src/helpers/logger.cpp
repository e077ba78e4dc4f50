/*
 * Routes Qt messages through one process-wide sink: a file in the configuration folder, stdout
 * when the platform has a console, and logMessage for warnings and errors. Constructing a Logger
 * makes it the current emitter, opens or keeps the file and installs the handler. Destroying it
 * only clears the current pointer, so the file and the handler remain until the sink is destroyed
 * at exit. fileLock guards the file and the console flag, and instanceLock guards the current
 * logger.
 */
#include "helpers/logger.h"
#include "helpers/logger_p.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QReadWriteLock>

#include "helpers/systemhelper.h"
#include "platform/platform.h"

namespace {
// ANSI colours by level, with ">" before debug functions, "-" before warnings and "x" before fatal
// ones.
const char* const messagePattern =
    "\033[1m%{threadid} %{if-category}\033[32m %{category}:%{endif} %{if-debug}\033[34m> %{function}%{endif}"
    "%{if-warning}\033[33m- %{function}%{endif}%{if-critical}\033[31m%{function}%{endif}"
    "%{if-fatal}\033[31mx %{function}%{endif}\033[0m %{message}";

// State shared by every logger of the process. At exit the default handler is put back before
// the file closes, so a late message never reaches a closed file.
struct LogSink
{
    QMutex fileLock;
    QFile file;
    // Read and written under fileLock.
    bool console = false;
    // Atomic because it is set and read from any thread without a lock.
    std::atomic<bool> sourceContext{false};

    // Guards the current logger: a logging thread emits through it while another may destroy it.
    QReadWriteLock instanceLock{QReadWriteLock::Recursive};
    Logger* current = nullptr;

    ~LogSink()
    {
        qInstallMessageHandler(nullptr);
        QMutexLocker locker(&fileLock);
        file.close();
    }
};

LogSink& sink()
{
    // Built on first use, destroyed with other statics at exit.
    static LogSink s;
    return s;
}

// Set while this thread emits logMessage: a receiver that logs gets its lines written, not re-emitted.
thread_local bool emitting = false;
} // namespace

LoggerPrivate::LoggerPrivate(Logger* q)
    : q(q)
{}

Logger::Logger(QObject* parent, bool timestamped)
    : QObject(parent)
    , d(std::make_unique<LoggerPrivate>(this))
{
    LogSink& s = sink();
    {
        QWriteLocker locker(&s.instanceLock);
        // The newest Logger becomes current, and an older one still alive stops receiving signals.
        s.current = this;
    }

    const QString name = fileNameFor(SystemHelper::configurationPath(), programName(),
                                     QDateTime::currentDateTime(), timestamped);
    bool opened = false;
    {
        QMutexLocker locker(&s.fileLock);
        // An unchanged name keeps the open file, as when loggers are not timestamped.
        if (s.file.isOpen() && s.file.fileName() == name) {
            opened = true;
        } else {
            s.file.close();
            s.file.setFileName(name);
            // Append keeps the lines of earlier runs that used the same name.
            opened = s.file.open(QIODevice::WriteOnly | QIODevice::Append);
            if (opened)
                SystemHelper::restrictToOwner(name);
        }
        s.console = Platform::hasConsole();
    }
    // _Exit ends the process with status 1 without exit handlers or static destructors.
    if (!opened) {
        const QByteArray text = "Failed to open " + name.toLocal8Bit() + '\n';
        std::fputs(text.constData(), stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    qSetMessagePattern(QString::fromLatin1(messagePattern));
    // The handler goes in last, once the file is set up.
    qInstallMessageHandler(&LoggerPrivate::messageHandler);
}

Logger::~Logger()
{
    LogSink& s = sink();
    QWriteLocker locker(&s.instanceLock);
    // Only the current logger clears the pointer; if the newest one is destroyed, an older logger
    // is not restored.
    if (s.current == this)
        s.current = nullptr;
}

QString Logger::fileNameFor(const QString& folder, const QString& program, const QDateTime& start,
                            bool timestamped)
{
    QString name = QStringLiteral("%1/log_%2").arg(folder, program);
    if (timestamped)
        name += QLatin1Char('_') + start.toString(QStringLiteral("yyyy-MM-dd_zzz"));
    return name + QStringLiteral(".txt");
}

QString Logger::programName()
{
    // Without an application object the name comes from the target of /proc/self/exe.
    QString path = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                : QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    QString name = QFileInfo(path).fileName();
    // The test is case-sensitive, so "TOOL.EXE" keeps its suffix.
    if (name.endsWith(QLatin1String(".exe")))
        name.chop(4);
    return name;
}

void Logger::setSourceContext(bool recorded)
{
    sink().sourceContext = recorded;
}

bool Logger::sourceContext()
{
    return sink().sourceContext;
}

QString Logger::fileName()
{
    LogSink& s = sink();
    QMutexLocker locker(&s.fileLock);
    return s.file.fileName();
}

void Logger::removeLogFiles()
{
    const QFile::Permissions readWrite = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                         QFile::WriteUser | QFile::ReadGroup | QFile::WriteGroup |
                                         QFile::ReadOther | QFile::WriteOther;
    QDir folder(SystemHelper::configurationPath());
    const QStringList files = folder.entryList({QStringLiteral("log_*.txt")}, QDir::Files);
    for (const QString& file : files) {
        const QString path = folder.filePath(file);
        // Permissions are opened before removal so a file left read-only can still be deleted
        // where the platform refuses that.
        QFile::setPermissions(path, readWrite);
        QFile::remove(path);
    }
    LogSink& s = sink();
    QMutexLocker locker(&s.fileLock);
    if (!s.file.fileName().isEmpty()) {
        s.file.setPermissions(readWrite);
        // QFile::remove closes the file first, so later messages reach only the console until a
        // new Logger opens one.
        s.file.remove();
    }
}

void LoggerPrivate::messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    LogSink& s = sink();
    // The thread-local flag stops a receiver that logs from triggering another emission on the
    // same thread.
    if ((type == QtWarningMsg || type == QtCriticalMsg) && !emitting) {
        // The read lock is held across the emit, so a ~Logger on another thread waits until the
        // signal returns.
        QReadLocker locker(&s.instanceLock);
        if (s.current) {
            emitting = true;
            emit s.current->logMessage(
                type == QtWarningMsg ? QStringLiteral("Warning") : QStringLiteral("Error"), message);
            emitting = false;
        }
    }

    // Without source context the function stays empty (Qt would print "unknown").
    const bool withContext = s.sourceContext;
    // With source context off, file, line and function are blanked; the category is kept.
    const QMessageLogContext lineContext(withContext ? context.file : nullptr, withContext ? context.line : 0,
                                         withContext && context.function ? context.function : "",
                                         context.category);
    QString line = QStringLiteral("%1 %2").arg(
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")),
        qFormatLogMessage(type, lineContext, message));
    bool console = false;
    {
        QMutexLocker locker(&s.fileLock);
        if (s.file.isOpen()) {
            s.file.write(line.toUtf8());
            s.file.write("\n");
            s.file.flush();
        }
        console = s.console;
    }
    // The console is written outside the lock, so lines from two threads may reach stdout in a
    // different order than the file.
    if (console) {
        line += QLatin1Char('\n');
        std::fputs(line.toLocal8Bit().constData(), stdout);
        std::fflush(stdout);
    }
}
