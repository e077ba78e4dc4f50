#pragma once

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Runs the current test executable again as a child with "--child <scenario>", for code that
// holds process-wide state (logger, message handler, signal handlers).
struct ChildResult
{
    int exitCode = -1;
    bool crashed = false;
    QByteArray out;
    QByteArray err;
};

class ChildProcess
{
public:
    static ChildResult run(const QString& scenario, const QStringList& args = {},
                           const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                           int timeoutMs = 60000);
    // Starts a child that prints "ack <n>" for every write it saw acknowledged, kills it with SIGKILL
    // once it has acknowledged `count` writes (or after the time-out), and returns the highest n
    // (-1 for none). The child's standard error goes to `err`.
    static int killAfterAcknowledged(const QString& scenario, const QStringList& args, int count,
                                     QByteArray* err = nullptr, int timeoutMs = 60000);
    // Reads a program's output lines, serving this thread's events meanwhile, until one starts with
    // prefix: the lines read, that one included; empty when none came within the time-out.
    static QList<QByteArray> linesUntil(QProcess& process, const QByteArray& prefix, int timeoutMs = 10000);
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
