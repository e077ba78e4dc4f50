#include "childprocess.h"

#include <QCoreApplication>
#include <QProcess>

ChildResult ChildProcess::run(const QString& scenario, const QStringList& args, const QProcessEnvironment& env,
                              int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--child"), scenario} + args);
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

QString ChildProcess::scenario(int argc, char** argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--child") == 0)
        return QString::fromLocal8Bit(argv[2]);
    return {};
}
