#pragma once

#include <memory>

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "childreport.h"

// How long a program may take to end once asked to stop: the installed connector unit's
// TimeoutStopSec, after which systemd kills it. The notifier, a user program, is held to the same.
constexpr int stopBudgetMs = 30000;
// How long a second instance, which must end at once, may take from its start to its end: a few
// seconds with sanitizer builds on a loaded two-core machine; one that waits 30 s for anything
// runs past it.
constexpr int secondInstanceBudgetMs = 15000;

// How a child ended and what it wrote.
struct ChildResult
{
    int exitCode = -1; // -1 unless the child exited by itself
    int signal = 0;    // the signal that ended it, 0 unless one did
    bool crashed() const { return signal != 0; }
    QByteArray out;
    QByteArray err;
    // Shows the child on the test log when the last copy goes while the test function fails.
    std::shared_ptr<ChildReport> report;
};

// Runs the current test executable again as a child with "--child <scenario>", for code that
// holds process-wide state (logger, message handler, signal handlers), and other programs.
class ChildProcess
{
public:
    static ChildResult run(const QString& scenario, const QStringList& args = {},
                           const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                           int timeoutMs = 60000);
    // Runs program and waits for it, killing it after the time-out. With QProcess::MergedChannels its
    // standard error is in out.
    static ChildResult runProgram(const QString& program, const QStringList& args,
                                  const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                                  int timeoutMs = 60000,
                                  QProcess::ProcessChannelMode mode = QProcess::SeparateChannels);
    // Starts a child that prints "ack <n>" for every write it saw acknowledged, kills it with SIGKILL
    // once it has acknowledged `count` writes (or after the time-out), and returns the highest n
    // (-1 for none). How the child ended and what it wrote go to `child`.
    static int killAfterAcknowledged(const QString& scenario, const QStringList& args, int count,
                                     ChildResult& child, int timeoutMs = 60000);
    // Reads a program's output lines, serving this thread's events meanwhile, until one starts with
    // prefix: the lines read, that one included; empty when none came within the time-out.
    static QList<QByteArray> linesUntil(QProcess& process, const QByteArray& prefix, int timeoutMs = 10000);
    // Sends signal to a running program and waits for its end: false when it still ran after
    // budgetMs.
    static bool stop(QProcess& process, int signal, int budgetMs = stopBudgetMs);
    // Scenario name when this process was started as a child, empty otherwise.
    static QString scenario(int argc, char** argv);
};

// main() for tests with child scenarios: runs childMain for a child, QTest otherwise.
#define ORX_TEST_MAIN_WITH_CHILD(TestClass, childMain)                                                       \
    int main(int argc, char** argv)                                                                          \
    {                                                                                                        \
        const QString childScenario = ChildProcess::scenario(argc, argv);                                    \
        if (!childScenario.isEmpty())                                                                        \
            return childMain(argc, argv, childScenario);                                                     \
        QCoreApplication app(argc, argv);                                                                    \
        TestClass tc;                                                                                        \
        QTEST_SET_MAIN_SOURCE_PATH                                                                           \
        return QTest::qExec(&tc, argc, argv);                                                                \
    }
