#include "childprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

ChildResult ChildProcess::run(const QString& scenario, const QStringList& args,
                              const QProcessEnvironment& env, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QCoreApplication::applicationFilePath(),
                  QStringList{QStringLiteral("--child"), scenario} + args);
    ChildResult result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
    }
    result.crashed = process.exitStatus() != QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

QList<QByteArray> ChildProcess::linesUntil(QProcess& process, const QByteArray& prefix, int timeoutMs)
{
    QList<QByteArray> lines;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            lines << line;
            if (line.startsWith(prefix))
                return lines;
        }
        QCoreApplication::processEvents();
        process.waitForReadyRead(50);
    }
    return {};
}

QString ChildProcess::scenario(int argc, char** argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--child") == 0)
        return QString::fromLocal8Bit(argv[2]);
    return {};
}

int ChildProcess::killAfterAcknowledged(const QString& scenario, const QStringList& args, int count,
                                        QByteArray* err, int timeoutMs)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                QStringList{QStringLiteral("--child"), scenario} + args);
    if (!child.waitForStarted(10000))
        return -1;
    int acknowledged = -1;
    QByteArray pending;
    QElapsedTimer timer;
    timer.start();
    while (acknowledged < count && timer.elapsed() < timeoutMs && child.state() == QProcess::Running) {
        child.waitForReadyRead(1000);
        pending += child.readAllStandardOutput();
        int newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(newline);
            pending.remove(0, newline + 1);
            if (line.startsWith("ack "))
                acknowledged = qMax(acknowledged, line.mid(4).toInt());
        }
    }
    child.kill(); // SIGKILL
    child.waitForFinished(10000);
    if (err)
        *err = child.readAllStandardError();
    return acknowledged;
}
