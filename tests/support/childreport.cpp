/*
 * Records each run of a watched QProcess: its command line, channel mode, pid, how it ended and
 * what it wrote. The records go to the test log as warnings only when the current test function
 * has failed. The constructor wires the process's signals to a private object: entering Starting
 * opens a new Run, started fills in the pid, and readyReadStandardError and finished drain
 * standard error into that run. A FailedToStart error marks a run as never started. The report's
 * read methods pass bytes to the test and also append them to the current run, so what the test
 * consumed stays in the record. show() runs from the destructor or endTestFunction(), and
 * endTestFunction() then drops the runs.
 */
#include "childreport.h"

#include <cstring>
#include <vector>

#include <QFileInfo>
#include <QPointer>
#include <QTest>

namespace {
// A report shows the end of each stream, at most this much.
constexpr int shownBytes = 64 * 1024;

// One start of the process. Runs are appended in start order, and the last one is the current one.
struct Run
{
    QString command;
    QProcess::ProcessChannelMode mode = QProcess::SeparateChannels;
    qint64 pid = 0;
    QString end; // empty while it runs
    // Set when the test had already failed as the run began; show() skips such runs.
    bool startedAfterFailure = false;
    // Adds ", after the check failed" to the run's heading line.
    bool endedAfterFailure = false;
    // err holds all standard error drained from the process; out holds only what went through the
    // report's reads, plus what show() found unread.
    QByteArray err;
    QByteArray out;
};

// Takes the program's file name without its directory and joins it with the arguments by spaces. A
// result over 300 characters keeps the first 300 and gains "...", so a 400-character line is shown
// as 303.
QString commandOf(const QProcess& process)
{
    const QString command =
        (QStringList{QFileInfo(process.program()).fileName()} + process.arguments()).join(QLatin1Char(' '));
    return command.size() > 300 ? command.left(300) + QStringLiteral("...") : command;
}

// With more than shownBytes bytes, keeps the last shownBytes and then drops the partial first
// line. For example, 100000 bytes keep the last 65536 minus everything up to the first newline,
// and the heading names both counts.
QString shown(const QString& name, const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return name + QStringLiteral(": nothing\n");
    QByteArray tail = bytes;
    if (bytes.size() > shownBytes) {
        tail = bytes.right(shownBytes);
        // If the kept tail has no newline, indexOf gives -1 and the removal length is 0, so
        // nothing is dropped.
        tail.remove(0, tail.indexOf('\n') + 1); // from a line's start
    }
    // The "the last N of them" form appears exactly when bytes were cut above.
    QString text = tail.size() < bytes.size()
                       ? QStringLiteral("%1 (%2 bytes, the last %3 of them):\n")
                             .arg(name)
                             .arg(bytes.size())
                             .arg(tail.size())
                       : QStringLiteral("%1 (%2 bytes):\n").arg(name).arg(bytes.size());
    text += QString::fromUtf8(tail);
    // Ends every section with a newline so the next heading starts on a line of its own.
    if (!text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    return text;
}
} // namespace

class ChildReportPrivate
{
public:
    explicit ChildReportPrivate(QProcess& process)
        : process(&process)
    {}
    // Null until the first start, so every caller checks it before use.
    Run* current() { return runs.empty() ? nullptr : &runs.back(); }
    void begin();
    void takeError();
    void show();

    // Becomes null if the QProcess is destroyed before the report; every use checks it first.
    QPointer<QProcess> process;
    QObject context; // the connections go with the report
    std::vector<Run> runs;
    int errorRead = 0; // the test's position in the current run's standard error
};

// Runs on entering Starting, or from the constructor for a process already running. The pid read
// here may not be final yet, so the started handler fills it in again.
void ChildReportPrivate::begin()
{
    Run run;
    run.command = commandOf(*process);
    run.mode = process->processChannelMode();
    run.pid = process->processId();
    run.startedAfterFailure = QTest::currentTestFailed();
    runs.push_back(run);
    // The new run's err starts empty, so the test's read position goes back to zero.
    errorRead = 0;
}

void ChildReportPrivate::takeError()
{
    // Without a run, the bytes are left in the QProcess for a direct read.
    if (process && current())
        current()->err += process->readAllStandardError();
}

// Before formatting, collects whatever is still pending on both channels into the current run.
void ChildReportPrivate::show()
{
    if (process && current()) {
        // A child that ended while the test was blocked elsewhere: the process learns it here.
        if (process->state() != QProcess::NotRunning)
            process->waitForFinished(0);
        takeError();
        // Standard output the test never read is taken here, so the report still shows it.
        current()->out += process->readAllStandardOutput();
    }
    for (const Run& run : runs) {
        // One started after the failure, as by a clean-up, has nothing to say about it.
        if (run.startedAfterFailure)
            continue;
        // For example "child tool -v (pid 4242): exited with code 3", or "still running" while end
        // is empty.
        QString text =
            QStringLiteral("child %1 (pid %2): %3%4\n")
                .arg(run.command)
                .arg(run.pid)
                .arg(run.end.isEmpty() ? QStringLiteral("still running") : run.end)
                .arg(run.endedAfterFailure ? QStringLiteral(", after the check failed") : QString());
        // Used for channels the QProcess passes to the test's own streams, so no bytes of them
        // were captured.
        const QString forwarded = QStringLiteral(": forwarded to the test's own\n");
        // In MergedChannels both streams arrive as standard output, so out alone holds them.
        switch (run.mode) {
        case QProcess::SeparateChannels:
            text += shown(QStringLiteral("standard error"), run.err) +
                    shown(QStringLiteral("standard output"), run.out);
            break;
        case QProcess::MergedChannels:
            text += shown(QStringLiteral("standard output and error"), run.out);
            break;
        case QProcess::ForwardedChannels:
            text += QStringLiteral("standard output and error") + forwarded;
            break;
        case QProcess::ForwardedErrorChannel:
            text += QStringLiteral("standard error") + forwarded +
                    shown(QStringLiteral("standard output"), run.out);
            break;
        case QProcess::ForwardedOutputChannel:
            text += shown(QStringLiteral("standard error"), run.err) + QStringLiteral("standard output") +
                    forwarded;
            break;
        }
        QTest::qWarn(qUtf8Printable(text));
    }
}

// The lambdas capture the raw private pointer. That pointer stays valid because the connections
// belong to context, which is destroyed together with it.
ChildReport::ChildReport(QProcess& process)
    : d(std::make_unique<ChildReportPrivate>(process))
{
    ChildReportPrivate* p = d.get();
    // Each entry into Starting, including a restart of the same QProcess, opens a new run.
    QObject::connect(&process, &QProcess::stateChanged, &d->context, [p](QProcess::ProcessState state) {
        if (state == QProcess::Starting)
            p->begin();
    });
    QObject::connect(&process, &QProcess::started, &d->context, [p] {
        if (p->current())
            p->current()->pid = p->process->processId();
    });
    QObject::connect(&process, &QProcess::readyReadStandardError, &d->context, [p] { p->takeError(); });
    // Drains standard error before recording the end, so the last bytes the child wrote belong to
    // this run.
    QObject::connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &d->context,
                     [p](int exitCode, QProcess::ExitStatus status) {
                         p->takeError();
                         if (p->current()) {
                             p->current()->end = ending(status, exitCode);
                             p->current()->endedAfterFailure = QTest::currentTestFailed();
                         }
                     });
    // Only FailedToStart is recorded; other errors are seen later through finished.
    QObject::connect(&process, &QProcess::errorOccurred, &d->context, [p](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        // Opens a fresh run unless the current one is still open, so a failed start never
        // overwrites the end of an earlier run.
        if (!p->current() || !p->current()->end.isEmpty())
            p->begin();
        p->current()->end = QStringLiteral("did not start: ") + p->process->errorString();
        p->current()->endedAfterFailure = QTest::currentTestFailed();
    });
    // A process already running when the report is made still gets a run, with its present command
    // and pid.
    if (process.state() != QProcess::NotRunning)
        d->begin();
}

ChildReport::~ChildReport()
{
    if (QTest::currentTestFailed())
        d->show();
}

// Standard error is drained into the run by the signal handler, so reading it from the QProcess
// directly would find it gone. This returns the part past errorRead and then moves errorRead to
// the end. For example, err holding 10 bytes with errorRead at 4 returns the last 6 and sets
// errorRead to 10.
QByteArray ChildReport::readAllStandardError()
{
    Run* run = d->current();
    if (!run)
        return d->process ? d->process->readAllStandardError() : QByteArray();
    d->takeError();
    const QByteArray unread = run->err.mid(d->errorRead);
    d->errorRead = run->err.size();
    return unread;
}

// The bytes read are also appended to the current run, so the report shows them.
QByteArray ChildReport::readAllStandardOutput()
{
    if (!d->process)
        return {};
    const QByteArray data = d->process->readAllStandardOutput();
    if (Run* run = d->current())
        run->out += data;
    return data;
}

bool ChildReport::canReadLine() const
{
    return d->process && d->process->canReadLine();
}

// Reads from the QProcess's current read channel and records the line as standard output.
QByteArray ChildReport::readLine()
{
    if (!d->process)
        return {};
    const QByteArray line = d->process->readLine();
    if (Run* run = d->current())
        run->out += line;
    return line;
}

// After the runs are cleared, a process that keeps running has no current run until its next
// start, so reads pass straight through to the QProcess.
void ChildReport::endTestFunction()
{
    if (QTest::currentTestFailed())
        d->show();
    d->runs.clear();
    d->errorRead = 0;
}

// A normal exit reports its exit code. A crash reports the signal number, plus its abbreviated
// name when sigabbrev_np knows one, for example "killed by signal 9 (SIGKILL)".
QString ChildReport::ending(QProcess::ExitStatus status, int exitCode)
{
    if (status == QProcess::NormalExit)
        return QStringLiteral("exited with code %1").arg(exitCode);
    // On Unix the exit code of a crashed process is the number of the signal that ended it.
    const char* name = sigabbrev_np(exitCode);
    return name ? QStringLiteral("killed by signal %1 (SIG%2)").arg(exitCode).arg(QLatin1String(name))
                : QStringLiteral("killed by signal %1").arg(exitCode);
}
