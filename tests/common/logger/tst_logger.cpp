// Record the source context whatever the build type: the logger decides what lines show.
#define QT_MESSAGELOGCONTEXT

#include <atomic>
#include <thread>
#include <vector>

#include <QDir>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QtTest>

#include "childprocess.h"
#include "helpers/logger.h"
#include "helpers/systemhelper.h"

// Lines from this category appear in the log file as "orx.test:", which linePrefix matches.
Q_LOGGING_CATEGORY(lcTest, "orx.test")

namespace {
// Child scenarios: each starts a logger as a program does and prints the log file's path.
int childMain(int argc, char** argv, const QString& scenario)
{
    QCoreApplication app(argc, argv);
    // The configuration path must be set before the logger is made, because the log file is
    // created under it.
    SystemHelper::initConfigurationPath();
    // Removing the configuration directory leaves the logger no place to open its file;
    // failedOpenExitsWithOne expects the process to end with code 1 and a "Failed to open" message
    // on stderr.
    if (scenario == "failopen")
        QDir(SystemHelper::configurationPath()).removeRecursively();

    // Set before the logger is created, so the function name appears in this program's lines.
    if (scenario == "context-on")
        Logger::setSourceContext(true);
    auto* logger = new Logger(nullptr, true);
    // Debug lines are off and info lines on, so "hidden debug" reaches neither the file nor the
    // signal.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true"));
    // The parent finds the log file through this line, using logFileOf.
    std::printf("LOGFILE %s\n", qPrintable(Logger::fileName()));
    std::fflush(stdout);

    QStringList signals_;
    QMutex signalsLock;
    // The receiver can run on any logging thread, so the list of received signals is guarded by a
    // mutex.
    QObject::connect(logger, &Logger::logMessage, [&](const QString& level, const QString& message) {
        {
            QMutexLocker locker(&signalsLock);
            signals_ << level + "|" + message;
        }
        if (scenario == "reentrant")
            qCWarning(lcTest) << "receiver warns";
    });

    if (scenario == "basic" || scenario == "reentrant") {
        qCDebug(lcTest) << "hidden debug";
        qCInfo(lcTest) << "info line";
        qCWarning(lcTest).noquote() << "warning line";
        qCCritical(lcTest).noquote() << "critical line";
        // A program built without source context: the function stays empty.
        QMessageLogger(nullptr, 0, nullptr, "orx.test").warning("no context");
    } else if (scenario.startsWith("context-")) {
        qCWarning(lcTest).noquote() << "context line";
    } else if (scenario == "threads") {
        std::vector<std::thread> threads;
        // Eight threads write 1000 lines each, giving the 8000 lines the parent expects; the 64
        // 'x' padding makes lines long enough that interleaved writes would show.
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 1000; ++i)
                    qCInfo(lcTest).noquote()
                        << QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(QString(64, 'x'));
            });
        }
        for (auto& thread : threads)
            thread.join();
    } else if (scenario == "destroy") {
        // Threads keep warning while the logger goes away: no logMessage on a dead logger.
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&stop] {
                while (!stop)
                    qCWarning(lcTest) << "busy";
            });
        }
        // Both 50 ms sleeps keep the threads warning both before and after the logger is deleted.
        QThread::msleep(50);
        delete logger;
        // Setting the pointer to null makes the final delete at the end of childMain do nothing.
        logger = nullptr;
        QThread::msleep(50);
        stop = true;
        for (auto& thread : threads)
            thread.join();
        // The test expects this line to be the last one in the log file.
        qCInfo(lcTest) << "after logger";
    }
    // Signals are printed only after all logging is done, as SIGNAL lines that the parent counts.
    for (const QString& s : qAsConst(signals_))
        std::printf("SIGNAL %s\n", qPrintable(s));
    delete logger;
    return 0;
}

QString logFileOf(const ChildResult& r)
{
    const QRegularExpression re("LOGFILE (\\S+)");
    // Captures up to the first whitespace; with no LOGFILE line the result is an empty string.
    return re.match(QString::fromLocal8Bit(r.out)).captured(1);
}

QStringList linesOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Empty lines are skipped, so the trailing newline adds no empty entry; an unreadable file
    // gives an empty list.
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Matches the timestamp, the bold escape with a number, the green escape and the category; the
// ANSI escapes are written into the file itself.
const QString linePrefix =
    "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d \\x1b\\[1m\\d+ \\x1b\\[32m orx\\.test:";
// Info lines carry no type mark and no function.
const QString infoMark = " \\x1b\\[0m ";
} // namespace

class TestLogger : public QObject
{
    Q_OBJECT
private slots:
    void fileNameFormat();
    void writesLinesAndSignals();
    void wholeLinesFromEightThreads();
    void receiverThatLogsDoesNotRecurse();
    void loggerDestroyedWhileThreadsLog();
    void failedOpenExitsWithOne();
    void sourceContextIsPerProgram_data();
    void sourceContextIsPerProgram();
};

void TestLogger::fileNameFormat()
{
    const QDateTime start(QDate(2026, 3, 9), QTime(17, 45, 12, 7));
    // With true, the name carries the start date and a three-digit field, 7 ms giving 007; with
    // false, it carries only the program name.
    QCOMPARE(Logger::fileNameFor("/data", "Orxlink", start, true),
             QStringLiteral("/data/log_Orxlink_2026-03-09_007.txt"));
    QCOMPARE(Logger::fileNameFor("/data", "Orxlink", start, false), QStringLiteral("/data/log_Orxlink.txt"));
}

void TestLogger::writesLinesAndSignals()
{
    const ChildResult r = ChildProcess::run("basic");
    QCOMPARE(r.exitCode, 0);
    const QString path = logFileOf(r);
    QVERIFY2(QRegularExpression("/Velstrom/Orvex/log_tst_logger_\\d{4}-\\d\\d-\\d\\d_\\d{3}\\.txt$")
                 .match(path)
                 .hasMatch(),
             qPrintable(path));
    // The 0x0777 mask keeps only the user, group and other bits, so only owner read and write may
    // be set.
    QCOMPARE(QFile::permissions(path) & 0x0777, QFile::ReadUser | QFile::WriteUser);
    QVERIFY(r.out.contains("Configuration base path: "));

    const QStringList lines = linesOf(path);
    // Four lines: the debug line is filtered out, leaving info, warning, critical and the one
    // without context.
    QCOMPARE(lines.size(), 4);
    QVERIFY2(QRegularExpression(linePrefix + infoMark + "info line$").match(lines[0]).hasMatch(),
             qPrintable(lines[0]));
    // Warnings are marked in yellow with "- " followed by the function; critical lines are red.
    QVERIFY2(QRegularExpression(linePrefix + " \\x1b\\[33m- .*\\x1b\\[0m warning line$")
                 .match(lines[1])
                 .hasMatch(),
             qPrintable(lines[1]));
    QVERIFY2(
        QRegularExpression(linePrefix + " \\x1b\\[31m.*\\x1b\\[0m critical line$").match(lines[2]).hasMatch(),
        qPrintable(lines[2]));
    // Nothing stands between "- " and the reset escape, because the logger was given no function
    // name.
    QVERIFY2(
        QRegularExpression(linePrefix + " \\x1b\\[33m- \\x1b\\[0m no context$").match(lines[3]).hasMatch(),
        qPrintable(lines[3]));
    QVERIFY(!r.out.contains("hidden debug"));
    QVERIFY(r.out.contains("SIGNAL Warning|warning line\n"));
    QVERIFY(r.out.contains("SIGNAL Error|critical line\n"));
    // Three signals, for the two warnings and the critical line; info lines emit none, and
    // critical is reported as Error.
    QCOMPARE(r.out.count("SIGNAL "), 3);
}

void TestLogger::wholeLinesFromEightThreads()
{
    const ChildResult r = ChildProcess::run("threads");
    QCOMPARE(r.exitCode, 0);
    const QStringList lines = linesOf(logFileOf(r));
    QCOMPARE(lines.size(), 8000);
    const QRegularExpression whole(linePrefix + infoMark + "thread (\\d) line (\\d+) x{64}$");
    QSet<QString> seen;
    for (const QString& line : lines) {
        const auto m = whole.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        seen.insert(m.captured(1) + ":" + m.captured(2));
    }
    // 8000 different thread and line pairs mean that no line was lost, repeated or split between
    // threads.
    QCOMPARE(seen.size(), 8000);
}

void TestLogger::receiverThatLogsDoesNotRecurse()
{
    const ChildResult r = ChildProcess::run("reentrant");
    QCOMPARE(r.exitCode, 0);
    // Each receiver warning is written once (Qt sends a message logged inside the handler to its
    // default output) and never emitted again.
    QCOMPARE(r.out.count("SIGNAL "), 3);
    // The receiver warns once for each of the three signals, and its own warnings are not passed
    // back into the logger.
    QCOMPARE(r.err.count("receiver warns"), 3);
}

void TestLogger::loggerDestroyedWhileThreadsLog()
{
    const ChildResult r = ChildProcess::run("destroy");
    // stderr is shown on failure, to explain a crash or a non-zero exit.
    QVERIFY2(!r.crashed() && r.exitCode == 0, r.err.constData());
    QVERIFY(linesOf(logFileOf(r)).last().endsWith("after logger"));
}

void TestLogger::failedOpenExitsWithOne()
{
    const ChildResult r = ChildProcess::run("failopen");
    QVERIFY(!r.crashed());
    QCOMPARE(r.exitCode, 1);
    // The message on stderr names the log file that could not be opened.
    QVERIFY2(r.err.startsWith("Failed to open ") && r.err.contains("/log_tst_logger_"), r.err.constData());
}

// Debug builds record the function of every message; only a program that asks shows it.
void TestLogger::sourceContextIsPerProgram_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("mark");
    QTest::newRow("without (the connector)") << "context-off"
                                             << " \\x1b\\[33m- \\x1b\\[0m context line$";
    QTest::newRow("with") << "context-on"
                          << " \\x1b\\[33m- [^\\x1b]*childMain[^\\x1b]*\\x1b\\[0m context line$";
}

void TestLogger::sourceContextIsPerProgram()
{
    QFETCH(QString, scenario);
    QFETCH(QString, mark);
    const ChildResult r = ChildProcess::run(scenario);
    QCOMPARE(r.exitCode, 0);
    const QStringList lines = linesOf(logFileOf(r));
    // Each of these scenarios logs exactly one line.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(QRegularExpression(linePrefix + mark).match(lines[0]).hasMatch(), qPrintable(lines[0]));
}

ORX_TEST_MAIN_WITH_CHILD(TestLogger, childMain)
#include "tst_logger.moc"
