/*
 * Runs the Orxmimic program as a child process and checks from outside its startup,
 * single-instance hand-over, signal handling, language choice, configuration errors and
 * serial-number limits. Simulator wraps a QProcess with its own PROGRAMDATA, TMPDIR and Modbus
 * port, gathers the merged output through ChildReport and waits for marker lines in it. readText
 * asks the running program over Modbus TCP with function 103 to see what it serves. Most tests
 * start one or two Simulators, wait for a log line, then inspect output, exit status and served
 * texts. Tests that use the member folder let instances meet through it.
 */
#include <csignal>

#include <QtTest>

#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include "childprocess.h"
#include "childreport.h"

// The program as a process: each start gets its own configuration folder, socket folder and
// Modbus port.
namespace {
// Listens on port 0 and returns the port the system chose; the server closes on return, so the
// simulator can bind it.
quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

class Simulator
{
public:
    Simulator(const QString& programData, const QString& tmp, quint16 port)
    {
        // Starts from the test's own environment and overrides only these four variables;
        // offscreen lets the window run without a display.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PROGRAMDATA"), programData);
        environment.insert(QStringLiteral("TMPDIR"), tmp);
        environment.insert(QStringLiteral("ORXMODBUSPORT"), QString::number(port));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        // Merged channels put all log lines into one stream for waitFor to search.
        process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~Simulator()
    {
        // Kills a child that is still running, so that a failed check leaves no process behind.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    void start(const QStringList& arguments)
    {
        // The program is found through ORX_BIN_DIR; the arguments replace the command line
        // entirely.
        process.start(qEnvironmentVariable("ORX_BIN_DIR") + QStringLiteral("/Orxmimic"), arguments);
    }
    // Waits until the output holds the text.
    bool waitFor(const QByteArray& text, int timeoutMs = 60000)
    {
        // Output accumulates across calls, so text logged earlier also matches; the wait ends
        // early if the process exits, and the final contains check tells finding the text apart
        // from an exit without it.
        return QTest::qWaitFor(
                   [&] {
                       output += report.readAllStandardOutput();
                       return output.contains(text) || process.state() == QProcess::NotRunning;
                   },
                   timeoutMs) &&
               output.contains(text);
    }
    QByteArray finish()
    {
        // Waits up to 60 s; a process still running after that yields only the output so far.
        process.waitForFinished(60000);
        output += report.readAllStandardOutput();
        return output;
    }

    QProcess process;
    // Declared after process, so process exists when report is built from it.
    ChildReport report{process};
    QByteArray output;
};

// The text of a property, read with the maker's code 103.
QByteArray readText(quint16 port, quint16 number)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(30000))
        return "<no connection>";
    // Property n is addressed at register 2n, sent low byte first: 5002 gives 10004 = 0x2714, sent
    // as bytes 14 27.
    const quint16 address = quint16(2 * number);
    const QByteArray request =
        QByteArray::fromHex("000100000004FF67") + char(address & 0xFF) + char(address >> 8);
    socket.write(request);
    QByteArray reply;
    // Stops once bytes 4 and 5, the MBAP length, show the frame is whole: 6 header bytes plus that
    // length.
    while (socket.waitForReadyRead(30000)) {
        reply += socket.readAll();
        if (reply.size() >= 6 && reply.size() >= 6 + (quint8(reply.at(4)) << 8 | quint8(reply.at(5))))
            break;
    }
    // Skips the 6-byte header, the unit id and the function code; with no reply the result is
    // empty.
    return reply.mid(8);
}

// Takes the language from the last such line; if that line has no newline, end is -1 and the rest
// of the output is taken.
QByteArray lastLanguage(const QByteArray& output)
{
    const QByteArray marker = "Successfully set language to ";
    const int at = output.lastIndexOf(marker);
    if (at < 0)
        return QByteArray();
    const int end = output.indexOf('\n', at);
    return output.mid(at + marker.size(), end - at - marker.size()).trimmed();
}
} // namespace

class TestOrxmimicProgram : public QObject
{
    Q_OBJECT
private slots:
    void serialNumberReachesTheDevice();
    void secondInstanceLeaves();
    void startingInstanceTakesTheHandOver();
    void helpComesBeforeTheHandOver();
    void signalsEndTheRunCleanly_data();
    void signalsEndTheRunCleanly();
    void startLanguage_data();
    void startLanguage();
    void unusableConfigurationFolder();
    void identifierLength_data();
    void identifierLength();

private:
    // Shared by tests that need two instances to meet through the same folders; tests that must
    // stay apart make their own QTemporaryDir.
    QTemporaryDir folder;
};

void TestOrxmimicProgram::serialNumberReachesTheDevice()
{
    const quint16 port = freePort();
    Simulator simulator(folder.path(), folder.path(), port);
    simulator.start({QStringLiteral("--sn"), QStringLiteral("ABC123")});
    QVERIFY2(simulator.waitFor("Listening on port " + QByteArray::number(port)),
             simulator.output.constData());
    // Both 5002 and 5003 serve the --sn text.
    QCOMPARE(readText(port, 5002), QByteArray("ABC123"));
    QCOMPARE(readText(port, 5003), QByteArray("ABC123"));
}

void TestOrxmimicProgram::secondInstanceLeaves()
{
    const quint16 port = freePort();
    Simulator first(folder.path(), folder.path(), port);
    first.start({QStringLiteral("--sn"), QStringLiteral("FIRST")});
    QVERIFY2(first.waitFor("This is the first instance"), first.output.constData());

    // A different port, so only the shared folder links the second instance to the first.
    Simulator second(folder.path(), folder.path(), freePort());
    QElapsedTimer clock;
    clock.start();
    second.start({QStringLiteral("--sn"), QStringLiteral("SECOND")});
    // finish waits up to 60 s; elapsed shows whether the second instance left promptly.
    const QByteArray output = second.finish();
    const qint64 elapsed = clock.elapsed();
    // It hands over and leaves at once: a hand-over that ran into one of its 30 s time-outs ends
    // past the bound.
    QVERIFY2(second.process.state() == QProcess::NotRunning && elapsed < secondInstanceBudgetMs,
             qPrintable(QStringLiteral("ended after %1 ms: %2").arg(elapsed).arg(QString::fromUtf8(output))));
    QVERIFY2(second.process.exitStatus() == QProcess::NormalExit, output.constData());
    QCOMPARE(second.process.exitCode(), 0);
    QVERIFY2(output.contains("Second instance detected! Shutting down!"), output.constData());
    QVERIFY(!output.contains("Listening on port"));

    // The first instance still listens and serves FIRST, so the second took nothing over.
    QVERIFY2(first.waitFor("Listening on port"), first.output.constData());
    QCOMPARE(first.process.state(), QProcess::Running);
    QCOMPARE(readText(port, 5002), QByteArray("FIRST"));
}

void TestOrxmimicProgram::startingInstanceTakesTheHandOver()
{
    // An instance that is starting: it holds the name, but serves it only later.
    QTemporaryDir data;
    QLockFile starting(data.filePath(QStringLiteral("Orxmimic.lock")));
    // tryLock(0) fails at once if the lock is held; the fresh folder keeps it apart from other
    // tests.
    QVERIFY(starting.tryLock(0));
    Simulator second(data.path(), data.path(), freePort());
    second.start({});
    QVERIFY2(second.waitFor("Another instance is starting"), second.output.constData());

    QLocalServer first;
    // The name is served only after the second instance is waiting, so the second must keep trying
    // until it can connect.
    QVERIFY(first.listen(data.filePath(QStringLiteral("Orxmimic"))));
    QVERIFY(first.waitForNewConnection(60000));
    QLocalSocket* command = first.nextPendingConnection();
    // Four bytes are what the second instance sends on the connection.
    QTRY_COMPARE_WITH_TIMEOUT(command->bytesAvailable(), qint64(4), 60000);
    QCOMPARE(command->readAll(), QByteArray::fromHex("FFFFFFFF")); // the empty URL
    const QByteArray output = second.finish();
    QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process.exitCode(), 0);
    QVERIFY2(output.contains("Second instance detected! Shutting down!"), output.constData());
    QVERIFY(!output.contains("This is the first instance"));
    QVERIFY(!output.contains("Listening on port"));
}

void TestOrxmimicProgram::helpComesBeforeTheHandOver()
{
    Simulator first(folder.path(), folder.path(), freePort());
    first.start({});
    QVERIFY2(first.waitFor("Listening on port"), first.output.constData());

    Simulator help(folder.path(), folder.path(), freePort());
    // --help while an instance runs: help text and exit 0, with no hand-over.
    help.start({QStringLiteral("--help")});
    const QByteArray output = help.finish();
    QCOMPARE(help.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(help.process.exitCode(), 0);
    QVERIFY2(!output.contains("Second instance detected"), output.constData());
    for (const QByteArray& line :
         {QByteArray("--sn <sn>"), QByteArray("Serial number of the simulated device"),
          QByteArray("--factorytech"), QByteArray("Factory-technician mode"), QByteArray("--language <lang>"),
          QByteArray("Language of the window")})
        QVERIFY2(output.contains(line), output.constData());
    // The running instance is unaffected.
    QCOMPARE(first.process.state(), QProcess::Running);
}

void TestOrxmimicProgram::signalsEndTheRunCleanly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

// A stop signal ends the simulator as closing its window does. Its first start (no snapshot, no
// Qt translations, no running instance) is the normal case: nothing it prints looks like a failure.
void TestOrxmimicProgram::signalsEndTheRunCleanly()
{
    QFETCH(int, signalNumber);
    QTemporaryDir data;
    const QString socket = data.filePath(QStringLiteral("Orxmimic"));
    Simulator simulator(data.path(), data.path(), freePort());
    simulator.start({});
    QVERIFY2(simulator.waitFor("Listening on port"), simulator.output.constData());
    QVERIFY(QFileInfo::exists(socket));
    QVERIFY(QFileInfo::exists(socket + QStringLiteral(".lock")));

    ::kill(pid_t(simulator.process.processId()), signalNumber);
    const QByteArray output = simulator.finish();
    // NormalExit with code 0 shows that the signal was caught and turned into an ordinary quit.
    QCOMPARE(simulator.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(simulator.process.exitCode(), 0);
    // The socket and its lock file are removed on the way out.
    QVERIFY(!QFileInfo::exists(socket));
    QVERIFY(!QFileInfo::exists(socket + QStringLiteral(".lock")));
    for (const QByteArray& failure : {QByteArray("Failed reading bucket snapshot"),
                                      QByteArray("Failed loading language"), QByteArray("Connection failed")})
        QVERIFY2(!output.contains(failure), output.constData());
    // Nothing is left for after the application has gone.
    QVERIFY2(!output.contains("Please instantiate the QApplication object first"), output.constData());
}

void TestOrxmimicProgram::startLanguage_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QByteArray>("expected");
    // The option wins over the stored value; with neither, de_DE is used.
    QTest::newRow("option over stored") << "de_DE"
                                        << "en_GB" << QByteArray("en_GB");
    QTest::newRow("stored") << "en_GB" << QString() << QByteArray("en_GB");
    QTest::newRow("neither") << QString() << QString() << QByteArray("de_DE");
}

void TestOrxmimicProgram::startLanguage()
{
    QFETCH(QString, stored);
    QFETCH(QString, option);
    QFETCH(QByteArray, expected);

    QTemporaryDir data;
    // The configuration folder lies under PROGRAMDATA at Velstrom/Orxmimic.
    const QString configuration = data.path() + QStringLiteral("/Velstrom/Orxmimic");
    QVERIFY(QDir().mkpath(configuration));
    if (!stored.isEmpty()) {
        QFile snapshot(configuration + QStringLiteral("/Orxmimic.json"));
        QVERIFY(snapshot.open(QIODevice::WriteOnly));
        // The file is closed when snapshot leaves scope at the end of the block, before the
        // program starts.
        snapshot.write("{\"native:///language\": \"" + stored.toUtf8() + "\"}");
    }
    const quint16 port = freePort();
    Simulator simulator(data.path(), data.path(), port);
    simulator.start(option.isEmpty() ? QStringList() : QStringList{QStringLiteral("--language"), option});
    QVERIFY2(simulator.waitFor("Listening on port"), simulator.output.constData());
    // Only the last logged language counts, in case more than one is logged.
    QCOMPARE(lastLanguage(simulator.output), expected);
}

void TestOrxmimicProgram::unusableConfigurationFolder()
{
    // PROGRAMDATA names a file: no folder can be made below it.
    QFile blocker(folder.path() + QStringLiteral("/file"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Simulator simulator(blocker.fileName(), folder.path(), freePort());
    simulator.start({});
    const QByteArray output = simulator.finish();
    QCOMPARE(simulator.process.exitStatus(), QProcess::NormalExit);
    // NormalExit with a nonzero code: the program reports the problem and ends itself.
    QVERIFY(simulator.process.exitCode() != 0);
    QVERIFY2(output.contains("Configuration path is inaccessible."), output.constData());
    QVERIFY(!output.contains("This is the first instance"));
}

void TestOrxmimicProgram::identifierLength_data()
{
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<bool>("fromCache"); // else given with --sn
    QTest::addColumn<bool>("refused");
    const QString e = QString::fromUtf8("\xc3\xa9"); // two bytes in UTF-8
    // The limit counts UTF-8 bytes, not letters: 126 two-byte letters make 252 and pass, while 127
    // make 254 and are refused.
    QTest::newRow("252 bytes") << QString(252, 'S') << false << false;
    QTest::newRow("126 two-byte letters") << e.repeated(126) << false << false;
    QTest::newRow("253 bytes") << QString(253, 'S') << false << true;
    QTest::newRow("127 two-byte letters") << e.repeated(127) << false << true;
    // An identifier over the limit is refused when it comes from the cache as well as from --sn.
    QTest::newRow("300 bytes in the cache") << QString(300, 'C') << true << true;
}

void TestOrxmimicProgram::identifierLength()
{
    QFETCH(QString, identifier);
    QFETCH(bool, fromCache);
    QFETCH(bool, refused);

    QTemporaryDir data;
    if (fromCache) {
        const QString configuration = data.path() + QStringLiteral("/Velstrom/Orxmimic");
        QVERIFY(QDir().mkpath(configuration));
        QFile cache(configuration + QStringLiteral("/sn_cache"));
        QVERIFY(cache.open(QIODevice::WriteOnly));
        // Raw UTF-8 with no newline.
        cache.write(identifier.toUtf8());
    }
    const quint16 port = freePort();
    Simulator simulator(data.path(), data.path(), port);
    simulator.start(fromCache ? QStringList() : QStringList{QStringLiteral("--sn"), identifier});
    if (!refused) {
        QVERIFY2(simulator.waitFor("Listening on port"), simulator.output.constData());
        // The served text matches the identifier byte for byte, two-byte letters included.
        QCOMPARE(readText(port, 5002), identifier.toUtf8());
        return;
    }
    const QByteArray output = simulator.finish();
    QCOMPARE(simulator.process.exitStatus(), QProcess::NormalExit);
    // A refused identifier ends the program with exit code 1.
    QCOMPARE(simulator.process.exitCode(), 1);
    // The message states the UTF-8 byte count: 253 for the first refused row, 254 for 127 two-byte
    // letters and 300 for the cached row.
    const QByteArray message = "The identifier is " + QByteArray::number(identifier.toUtf8().size()) +
                               " bytes long in UTF-8; a device text holds at most 252.";
    QVERIFY2(output.contains(message), output.constData());
    QVERIFY(!output.contains("Listening on port"));
}

QTEST_GUILESS_MAIN(TestOrxmimicProgram)
#include "tst_orxmimicprogram.moc"
