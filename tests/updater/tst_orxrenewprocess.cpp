/*
 * Runs the updater program as a separate process against a FakeUpdateService on loopback. Each
 * test checks the exit code, the log files, the lines on standard error, the files left under the
 * temporary programdata folder and the requests the service received. init gives every test
 * function a fresh temporary folder, service and environment, with PROGRAMDATA, XDG_CONFIG_DIRS
 * and ORXUPDATE pointing at them. Tests change m_env before startRenew, and cleanup kills a
 * process still running. By default the served setup is a shell script that writes its arguments
 * to a marker file, so a started setup shows up as that file.
 */
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include "childprocess.h"
#include "childreport.h"
#include "fakeupdateservice.h"
#include "helpers/systemhelper.h"

using Answer = FakeUpdateService::Answer;

namespace {
// A sanitizer build of the program on a busy machine: its start, its pass and its end.
const int processTimeoutMs = 60000;
} // namespace

// The updater program as an administrator's timer or cron line runs it, against the update
// stand-in on loopback. The "setup" is a script that writes its arguments to a marker file.
class TestOrxrenewProcess : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void pass_data();
    void pass();
    void requestCarriesVersionMachineIdAndBrand_data();
    void requestCarriesVersionMachineIdAndBrand();
    void refusedCheckUrlFails_data();
    void refusedCheckUrlFails();
    void secondInstanceEndsAtOnce();
    void inaccessibleConfigurationFolder();

private:
    // The configuration folder under the PROGRAMDATA set in init. The log files and the update
    // folder are looked for there.
    QString configFolder() const { return m_dir->filePath("programdata/Velstrom/Orvex"); }
    QString updateFolder() const { return configFolder() + "/update"; }
    QString marker() const { return m_dir->filePath("marker"); }
    QByteArray setupScript() const;
    void writeSystemSettings(const QByteArray& text);
    void startRenew(QProcess& process);
    QString logText() const;
    QStringList setupFilesLeft() const;
    // The lines of the program on standard error.
    QStringList printedLines();

    // Replaced in init for each test function, so every test starts from an empty tree.
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<FakeUpdateService> m_service;
    QProcessEnvironment m_env;
    QProcess m_process;
    // Declared after m_process, so member initialization order hands it an already constructed
    // process.
    ChildReport m_report{m_process};
};

void TestOrxrenewProcess::init()
{
    m_dir.reset(new QTemporaryDir);
    m_service.reset(new FakeUpdateService);
    QVERIFY(m_service->start());
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert("PROGRAMDATA", m_dir->filePath("programdata"));
    // The test's own folder is searched first for system settings, then /etc/xdg.
    m_env.insert("XDG_CONFIG_DIRS", m_dir->filePath("xdg") + ":/etc/xdg");
    // The template holds %1 and %2, which the program fills with its version and the machine id,
    // as requestCarriesVersionMachineIdAndBrand checks.
    m_env.insert("ORXUPDATE", m_service->url("/update?version=%1&id=%2&brand=vq"));
    m_env.remove("QM_PD");
}

void TestOrxrenewProcess::cleanup()
{
    m_report.endTestFunction();
    // Kills a process a failed test left running, so it cannot touch the next test's service or
    // folder.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
    m_service.reset();
}

// Prints each argument on its own line into marker.tmp, then renames it to the marker. The marker
// therefore appears whole, and a poll on its existence never reads a half-written file.
QByteArray TestOrxrenewProcess::setupScript() const
{
    const QByteArray path = marker().toUtf8();
    return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + path + ".tmp' && mv '" + path +
           ".tmp' '" + path + "'\n";
}

// Writes the settings file under the first XDG_CONFIG_DIRS entry set in init, creating its folder
// first.
void TestOrxrenewProcess::writeSystemSettings(const QByteArray& text)
{
    QVERIFY(QDir().mkpath(m_dir->filePath("xdg/Velstrom")));
    QFile file(m_dir->filePath("xdg/Velstrom/Orvex.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// The program is taken from ORX_BIN_DIR and started without arguments. Only the start is awaited;
// callers wait for the end themselves.
void TestOrxrenewProcess::startRenew(QProcess& process)
{
    process.setProcessEnvironment(m_env);
    process.start(qEnvironmentVariable("ORX_BIN_DIR") + "/Orxrenew", QStringList());
    QVERIFY(process.waitForStarted(processTimeoutMs));
}

// Joins every log file matching the pattern, in name order. Files that cannot be opened are
// skipped, and a missing folder gives an empty text.
QString TestOrxrenewProcess::logText() const
{
    const QDir folder(configFolder());
    QString text;
    for (const QString& name : folder.entryList({"log_Orxrenew_*.txt"}, QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

// Finds files named setup*, hidden ones included, anywhere under programdata, and returns their
// full paths.
QStringList TestOrxrenewProcess::setupFilesLeft() const
{
    QStringList found;
    QDirIterator it(m_dir->filePath("programdata"), {"setup*"}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

// Keeps only the lines with the program's own prefix; any other output on standard error is
// ignored.
QStringList TestOrxrenewProcess::printedLines()
{
    QStringList lines;
    for (const QByteArray& line : m_report.readAllStandardError().split('\n')) {
        if (line.startsWith("Orxrenew: "))
            lines << QString::fromLocal8Bit(line);
    }
    return lines;
}

// The rows fix the exit codes: 0 for a pass with nothing failing, 1 for a failed check, 2 for a
// failed download and 3 for a setup that could not be started. A setup is started only with
// StartSetup=true in the system settings. InstallPath becomes one "/dir=" argument, its blank kept
// inside it.
void TestOrxrenewProcess::pass_data()
{
    QTest::addColumn<Answer>("checkAnswer");
    QTest::addColumn<Answer>("setupAnswer");
    QTest::addColumn<bool>("update");
    QTest::addColumn<QString>("data");     // "SETUP" stands for the stand-in's setup URL
    QTest::addColumn<int>("checksumForm"); // 0 upper, 1 wrong, 2 trailing blank
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<bool>("blockUpdateFolder");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("setupFetched");
    QTest::addColumn<bool>("fileKept");
    QTest::addColumn<QStringList>("started");   // the setup's arguments; empty: not started
    QTest::addColumn<QByteArray>("setupBytes"); // empty: the marker script

    // The signed query must reach neither the log nor standard error.
    const QString setup = "SETUP/files/setup.sh?signature=s3cr3t";
    const QByteArray allowed = "StartSetup=true\nInstallPath=/opt/Orvex Suite\n";
    const QStringList none;
    QTest::newRow("update, start not allowed")
        << Answer::Normal << Answer::Normal << true << setup << 0 << QByteArray() << false << 0 << true
        << true << none << QByteArray();
    QTest::newRow("update, start set to no")
        << Answer::Normal << Answer::Normal << true << setup << 0 << QByteArray("StartSetup=no\n") << false
        << 0 << true << true << none << QByteArray();
    QTest::newRow("update, started into an install path with a blank")
        << Answer::Normal << Answer::Normal << true << setup << 0 << allowed << false << 0 << true << true
        << QStringList{"/verysilent", "/dir=/opt/Orvex Suite"} << QByteArray();
    // A [General] section header gives the same result as a key with no section.
    QTest::newRow("update, started without install path")
        << Answer::Normal << Answer::Normal << true << setup << 0
        << QByteArray("[General]\nStartSetup=true\n") << false << 0 << true << true
        << QStringList{"/verysilent"} << QByteArray();
    QTest::newRow("no update") << Answer::Normal << Answer::Normal << false << setup << 0 << allowed << false
                               << 0 << false << false << none << QByteArray();
    QTest::newRow("blank data") << Answer::Normal << Answer::Normal << true << "   " << 0 << allowed << false
                                << 0 << false << false << none << QByteArray();
    QTest::newRow("check 404") << Answer::NotFound << Answer::Normal << true << setup << 0 << allowed << false
                               << 1 << false << false << none << QByteArray();
    QTest::newRow("check not json") << Answer::NotJson << Answer::Normal << true << setup << 0 << allowed
                                    << false << 1 << false << false << none << QByteArray();
    QTest::newRow("check redirect") << Answer::Redirect << Answer::Normal << true << setup << 0 << allowed
                                    << false << 1 << false << false << none << QByteArray();
    QTest::newRow("mismatching checksum") << Answer::Normal << Answer::Normal << true << setup << 1 << allowed
                                          << false << 2 << true << false << none << QByteArray();
    QTest::newRow("checksum with trailing blank")
        << Answer::Normal << Answer::Normal << true << setup << 2 << allowed << false << 2 << true << false
        << none << QByteArray();
    QTest::newRow("unwritable update folder")
        << Answer::Normal << Answer::Normal << true << setup << 0 << allowed << true << 2 << false << false
        << none << QByteArray();
    QTest::newRow("URL ending in slash") << Answer::Normal << Answer::Normal << true << "SETUP/files/" << 0
                                         << allowed << false << 2 << false << false << none << QByteArray();
    QTest::newRow("download redirect") << Answer::Normal << Answer::Redirect << true << setup << 0 << allowed
                                       << false << 2 << true << false << none << QByteArray();
    QTest::newRow("download 404") << Answer::Normal << Answer::NotFound << true << setup << 0 << allowed
                                  << false << 2 << true << false << none << QByteArray();
    QTest::newRow("plain http download elsewhere")
        << Answer::Normal << Answer::Normal << true << "http://update.orvex.invalid/setup.sh" << 0 << allowed
        << false << 2 << false << false << none << QByteArray();
    QTest::newRow("file URL") << Answer::Normal << Answer::Normal << true << "file:///bin/sh" << 0 << allowed
                              << false << 2 << false << false << none << QByteArray();
    // These bytes are downloaded and verified but are not a program. Starting fails, the exit code
    // is 3 and the file is kept.
    QTest::newRow("setup cannot be started")
        << Answer::Normal << Answer::Normal << true << setup << 0 << allowed << false << 3 << true << true
        << none << QByteArray("not a program\n");
}

void TestOrxrenewProcess::pass()
{
    QFETCH(Answer, checkAnswer);
    QFETCH(Answer, setupAnswer);
    QFETCH(bool, update);
    QFETCH(QString, data);
    QFETCH(int, checksumForm);
    QFETCH(QByteArray, settings);
    QFETCH(bool, blockUpdateFolder);
    QFETCH(bool, fileKept);
    QFETCH(QStringList, started);
    QFETCH(QByteArray, setupBytes);

    // An empty setupBytes column means the marker script.
    const QByteArray script = setupBytes.isEmpty() ? setupScript() : setupBytes;
    m_service->setSetup("/files/setup.sh", script);
    m_service->setSetupAnswer(setupAnswer);
    m_service->setCheckAnswer(checkAnswer);
    // Form 0 is the upper-case checksum of the served bytes; forms 1 and 2 spoil it.
    QString checksum = FakeUpdateService::sha256(script).toUpper();
    if (checksumForm == 1)
        checksum = FakeUpdateService::sha256("another setup");
    else if (checksumForm == 2)
        checksum += ' ';
    data.replace("SETUP", m_service->url(""));
    // The check reply carries the update flag, the setup URL and the checksum.
    m_service->setCheckReply(FakeUpdateService::checkReply(update, data, checksum));
    if (!settings.isEmpty())
        writeSystemSettings(settings);
    if (blockUpdateFolder) {
        // A file in the folder's place: the folder cannot be written whatever the user's rights.
        QVERIFY(QDir().mkpath(configFolder()));
        // Opening for writing creates a plain file at the update folder's path.
        QFile blocker(updateFolder());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }

    startRenew(m_process);
    // Only the program's end is awaited here. A started setup may still be running, hence the
    // later wait for the marker.
    QVERIFY(m_process.waitForFinished(processTimeoutMs));
    const QString log = logText();
    QCOMPARE(m_process.exitStatus(), QProcess::NormalExit);
    QFETCH(int, exitCode);
    // The log is shown when the exit code differs.
    QVERIFY2(m_process.exitCode() == exitCode, qPrintable(log));
    // The reason of a failed check or download is on standard error too, as the log has it.
    const QStringList printed = printedLines();
    // A failed check or download prints exactly one line on standard error. That line ends with
    // the same cause as the log's " an error is occured : " line, which the pattern captures up to
    // the end of that line.
    if (exitCode == 1 || exitCode == 2) {
        const QRegularExpression logged(" an error is occured : ([^\n]*)");
        const QString cause = logged.match(log).captured(1);
        QVERIFY2(!cause.isEmpty(), qPrintable(log));
        QCOMPARE(printed.size(), 1);
        QVERIFY2(printed.first().startsWith(exitCode == 1 ? "Orxrenew: the update check failed: "
                                                          : "Orxrenew: the download failed: "),
                 qPrintable(printed.first()));
        QVERIFY2(printed.first().endsWith(": " + cause), qPrintable(printed.first()));
    } else {
        QCOMPARE(printed, QStringList());
    }

    QStringList paths;
    for (const QUrl& request : m_service->requests())
        paths << request.path();
    // The check at /update is always the first request.
    QCOMPARE(paths.first(), QString("/update"));
    QVERIFY(!paths.contains(FakeUpdateService::redirectTarget()));
    QTEST(paths.contains("/files/setup.sh"), "setupFetched");

    // A kept setup is the only setup* file under programdata. It holds the served bytes and gives
    // no group or other permissions.
    if (fileKept) {
        QCOMPARE(setupFilesLeft(), QStringList{updateFolder() + "/setup.sh"});
        QFile saved(updateFolder() + "/setup.sh");
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), script);
        // Only a file to be started is made executable.
        QCOMPARE(bool(saved.permissions() & QFile::ExeOwner), settings.contains("StartSetup=true"));
        QCOMPARE(saved.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                        QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
                 QFile::Permissions());
    } else {
        QCOMPARE(setupFilesLeft(), QStringList());
    }

    if (started.isEmpty()) {
        // The program says so before it starts a setup, and has ended.
        if (exitCode != 3)
            QVERIFY2(!log.contains("starting the setup: "), qPrintable(log));
        QVERIFY(!QFileInfo::exists(marker()));
    } else {
        // The setup runs on its own, so the marker may appear only after the program has ended.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(marker()), processTimeoutMs);
        QFile file(marker());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // SkipEmptyParts drops the empty part after the script's final newline.
        QCOMPARE(QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts), started);
        QVERIFY2(log.contains("starting the setup: "), qPrintable(log));
    }
    // A kept but unstarted setup must have its reason in the log.
    if (fileKept && started.isEmpty())
        QVERIFY2(log.contains(exitCode == 3 ? "the setup could not be started" : "was not started"),
                 qPrintable(log));
    // The setup URL's signed query never reaches the log or the console.
    QVERIFY2(!log.contains("s3cr3t"), qPrintable(log));
    QVERIFY2(!printed.join('\n').contains("s3cr3t"), qPrintable(printed.join('\n')));
}

// With placeholders, %1 and %2 are filled and brand is kept. Without them, the URL is requested
// exactly as configured.
void TestOrxrenewProcess::requestCarriesVersionMachineIdAndBrand_data()
{
    QTest::addColumn<QString>("urlTemplate");
    QTest::addColumn<bool>("filled");
    QTest::newRow("placeholders") << "/update?version=%1&id=%2&brand=vq" << true;
    QTest::newRow("no placeholders") << "/update?version=fixed&brand=vq" << false;
}

void TestOrxrenewProcess::requestCarriesVersionMachineIdAndBrand()
{
    QFETCH(QString, urlTemplate);
    QFETCH(bool, filled);
    m_env.insert("ORXUPDATE", m_service->url(urlTemplate));
    // Reporting no update keeps the check as the only request.
    m_service->setCheckReply(FakeUpdateService::checkReply(false, {}, {}));
    startRenew(m_process);
    QVERIFY(m_process.waitForFinished(processTimeoutMs));
    QCOMPARE(m_process.exitCode(), 0);
    QVERIFY2(logText().contains(" everything is up to date "), qPrintable(logText()));

    const QList<QUrl> requests = m_service->requests();
    QCOMPARE(requests.size(), 1);
    const QUrlQuery query(requests.first());
    if (filled) {
        QCOMPARE(query.queryItemValue("version"), QString("22.6.4.257"));
        QCOMPARE(query.queryItemValue("id"), SystemHelper::machineId());
        QCOMPARE(query.queryItemValue("brand"), QString("vq"));
    } else {
        // The recorded request holds path and query only, so it equals the template unchanged.
        QCOMPARE(requests.first().toString(), urlTemplate);
    }
}

// Both URLs must be refused before any request: http to a host other than loopback, and an empty
// URL.
void TestOrxrenewProcess::refusedCheckUrlFails_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("plain http elsewhere") << "http://update.orvex.invalid/update?version=%1&id=%2&brand=vq";
    QTest::newRow("empty") << "";
}

void TestOrxrenewProcess::refusedCheckUrlFails()
{
    QFETCH(QString, url);
    m_env.insert("ORXUPDATE", url);
    startRenew(m_process);
    QVERIFY(m_process.waitForFinished(processTimeoutMs));
    QCOMPARE(m_process.exitCode(), 1);
    const QString log = logText();
    QVERIFY2(log.contains("the update URL is refused"), qPrintable(log));
    QVERIFY2(!log.contains("everything is up to date"), qPrintable(log));
    const QStringList printed = printedLines();
    QCOMPARE(printed.size(), 1);
    // The printed URL ends before its first '?', so the query never appears. For the empty row,
    // the section is empty too.
    QVERIFY2(
        printed.first().startsWith("Orxrenew: the update check failed: the update URL is refused (https, or "
                                   "http to a loopback host only): " +
                                   url.section('?', 0, 0)),
        qPrintable(printed.first()));
}

// The first instance waits on a stalled check. A second one must end at once with code 0, without
// a request of its own, while the first keeps running.
void TestOrxrenewProcess::secondInstanceEndsAtOnce()
{
    m_service->setCheckAnswer(Answer::Stall);
    m_service->setCheckReply(FakeUpdateService::checkReply(false, {}, {}));
    startRenew(m_process);
    // Waits until the service holds the first instance's check, so that instance is certainly
    // mid-pass.
    QTRY_COMPARE_WITH_TIMEOUT(m_service->stalledCount(), 1, processTimeoutMs);

    QProcess second;
    ChildReport secondReport(second);
    QElapsedTimer clock;
    clock.start();
    startRenew(second);
    QVERIFY(second.waitForFinished(processTimeoutMs));
    QVERIFY2(clock.elapsed() < secondInstanceBudgetMs,
             qPrintable(QStringLiteral("the second instance ended after %1 ms").arg(clock.elapsed())));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(logText().contains("another update pass is running"), qPrintable(logText()));
    QCOMPARE(m_process.state(), QProcess::Running);
    // Only the first instance's check reached the service.
    QCOMPARE(m_service->requests().size(), 1);

    // Lets the stalled check answer, so the first instance can finish its pass normally.
    m_service->release();
    QVERIFY(m_process.waitForFinished(processTimeoutMs));
    QCOMPARE(m_process.exitCode(), 0);
    QVERIFY2(logText().contains(" everything is up to date "), qPrintable(logText()));
}

// PROGRAMDATA points at a plain file, so no configuration folder can exist below it. The program
// must exit nonzero with its message before making any request.
void TestOrxrenewProcess::inaccessibleConfigurationFolder()
{
    QFile blocker(m_dir->filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    m_env.insert("PROGRAMDATA", blocker.fileName());
    startRenew(m_process);
    QVERIFY(m_process.waitForFinished(processTimeoutMs));
    QCOMPARE(m_process.exitStatus(), QProcess::NormalExit);
    QVERIFY(m_process.exitCode() != 0);
    QVERIFY(m_report.readAllStandardError().contains("Configuration path is inaccessible."));
    QVERIFY(m_service->requests().isEmpty());
}

QTEST_GUILESS_MAIN(TestOrxrenewProcess)
#include "tst_orxrenewprocess.moc"
