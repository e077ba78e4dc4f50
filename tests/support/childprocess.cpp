/*
 * Starts the test executable or another program as a child, waits for it or reads its lines, and
 * records how it ended in a ChildResult. run and killAfterAcknowledged start the current
 * executable with "--child <scenario>", which scenario() recognises in the child's main. Output is
 * read through the result's ChildReport, built on the QProcess before it starts, and collect fills
 * the exit fields once the child has ended.
 */
#include "childprocess.h"

#include <csignal>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

namespace {
// Fills result from a child that has ended.
void collect(const QProcess& process, ChildResult& result)
{
    // Appends, so output already gathered by killAfterAcknowledged's loop is kept.
    result.out += result.report->readAllStandardOutput();
    result.err += result.report->readAllStandardError();
    // A crash stores exitCode() in signal and leaves exitCode at -1; a child that never started
    // keeps -1 as well.
    if (process.exitStatus() == QProcess::CrashExit)
        result.signal = process.exitCode();
    else if (process.error() != QProcess::FailedToStart)
        result.exitCode = process.exitCode();
}
} // namespace

ChildResult ChildProcess::run(const QString& scenario, const QStringList& args,
                              const QProcessEnvironment& env, int timeoutMs)
{
    // E.g. run("s", {"x"}) starts this executable with "--child s x".
    return runProgram(QCoreApplication::applicationFilePath(),
                      QStringList{QStringLiteral("--child"), scenario} + args, env, timeoutMs);
}

ChildResult ChildProcess::runProgram(const QString& program, const QStringList& args,
                                     const QProcessEnvironment& env, int timeoutMs,
                                     QProcess::ProcessChannelMode mode)
{
    QProcess process;
    ChildResult result;
    // Set before start, so the result carries a report even when the start fails.
    result.report = std::make_shared<ChildReport>(process);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(mode);
    process.start(program, args);
    // On time-out the child is killed and waited for without limit, so collect sees it ended, as a
    // crash.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
    }
    collect(process, result);
    return result;
}

QList<QByteArray> ChildProcess::linesUntil(QProcess& process, const QByteArray& prefix, int timeoutMs)
{
    QList<QByteArray> lines;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        while (process.canReadLine()) {
            // Lines are trimmed, so the prefix is matched at the first non-space character.
            const QByteArray line = process.readLine().trimmed();
            lines << line;
            if (line.startsWith(prefix))
                return lines;
        }
        // Serves this thread's events, so objects under test in the parent keep working while the
        // child is read.
        QCoreApplication::processEvents();
        process.waitForReadyRead(50);
    }
    // Lines read before a time-out are dropped.
    return {};
}

bool ChildProcess::stop(QProcess& process, int signal, int budgetMs)
{
    ::kill(pid_t(process.processId()), signal);
    return process.waitForFinished(budgetMs);
}

QString ChildProcess::scenario(int argc, char** argv)
{
    // Needs argv[1] to be exactly "--child" and argv[2] to exist.
    if (argc >= 3 && qstrcmp(argv[1], "--child") == 0)
        return QString::fromLocal8Bit(argv[2]);
    return {};
}

int ChildProcess::killAfterAcknowledged(const QString& scenario, const QStringList& args, int count,
                                        ChildResult& result, int timeoutMs)
{
    QProcess child;
    // Resets a reused result, so nothing from an earlier child remains.
    result = ChildResult();
    result.report = std::make_shared<ChildReport>(child);
    child.start(QCoreApplication::applicationFilePath(),
                QStringList{QStringLiteral("--child"), scenario} + args);
    if (!child.waitForStarted(10000)) {
        collect(child, result);
        return -1;
    }
    int acknowledged = -1;
    QByteArray pending;
    QElapsedTimer timer;
    timer.start();
    // Ends when count is reached, at the time-out, or when the child exits by itself.
    while (acknowledged < count && timer.elapsed() < timeoutMs && child.state() == QProcess::Running) {
        child.waitForReadyRead(1000);
        const QByteArray data = result.report->readAllStandardOutput();
        result.out += data;
        // Keeps a partial line across reads: from "ack 3\nac" it handles "ack 3" and keeps "ac".
        pending += data;
        int newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(newline);
            pending.remove(0, newline + 1);
            if (line.startsWith("ack "))
                acknowledged = qMax(acknowledged, line.mid(4).toInt());
        }
    }
    child.kill(); // SIGKILL
    // Waits so collect sees the end, with signal set from the kill.
    child.waitForFinished(10000);
    collect(child, result);
    return acknowledged;
}
