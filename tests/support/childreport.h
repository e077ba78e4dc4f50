#pragma once

#include <memory>

#include <QByteArray>
#include <QProcess>
#include <QString>

class ChildReportPrivate;

// Shows a child process on the test log when the test function fails: the program and its
// arguments, how it ended (exit code, the signal that ended it, or still running) and what it
// wrote. It shows nothing when the test passes.
//
// Declare it right after the QProcess, before the start, so that it sees every run. It takes the
// child's standard error as it comes: read that through the report, never from the QProcess.
// Standard output stays with the QProcess; what the test reads through the report, and what it
// left unread, is shown. A process kept across test functions has its report's endTestFunction()
// called first thing in cleanup().
class ChildReport
{
public:
    explicit ChildReport(QProcess& process);
    ~ChildReport();
    ChildReport(const ChildReport&) = delete;
    ChildReport& operator=(const ChildReport&) = delete;

    // QProcess's reads, of what the test has not read yet.
    QByteArray readAllStandardError();
    QByteArray readAllStandardOutput();
    bool canReadLine() const;
    QByteArray readLine();

    // Shows the runs so far if the current test function has failed, then forgets them.
    void endTestFunction();

    // How a process ended: "exited with code 3", "killed by signal 6 (SIGABRT)".
    static QString ending(QProcess::ExitStatus status, int exitCode);

private:
    std::unique_ptr<ChildReportPrivate> const d;
};
