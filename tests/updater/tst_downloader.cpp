/*
 * Tests Downloader against a FakeUpdateService on loopback. The pure helpers fileNameFor and
 * percent are tested through data tables. The transfer tests check which signals fire, what is
 * left in the target folder, the permissions of the saved file and its folder, and which requests
 * reach the service. Each transfer test builds a service, a QTemporaryDir, a QNetworkAccessManager
 * and a Downloader, attaches QSignalSpy objects before start(), then waits for finished or error.
 * The write-failure case runs in a child process started through ChildProcess, so the file size
 * limit it lowers with setrlimit applies to that child alone.
 */
#include <csignal>

#include <sys/resource.h>

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "childprocess.h"
#include "downloader.h"
#include "fakeupdateservice.h"

using Answer = FakeUpdateService::Answer;

namespace {
// Lists regular files, hidden and system ones included, sorted by name, so a leftover such as
// ".partial" is seen. A folder that does not exist gives an empty list, which the refusal tests
// rely on when the folder was never made.
QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// Produces repeatable bytes for a given size. Byte i is (i*7 + i/251) & 0xff, and the i/251 term
// shifts the pattern every 251 bytes so it does not simply repeat every 256. For example, i = 251
// gives (1757 + 1) & 0xff = 222.
QByteArray setupBytes(int size)
{
    QByteArray bytes;
    bytes.reserve(size);
    for (int i = 0; i < size; ++i)
        bytes.append(char((i * 7 + i / 251) & 0xff));
    return bytes;
}
} // namespace

class TestDownloader : public QObject
{
    Q_OBJECT
private slots:
    // QSignalSpy can only record QNetworkAccessManager::finished once its QNetworkReply* argument
    // type is registered.
    void initTestCase() { qRegisterMetaType<QNetworkReply*>(); }
    void fileNameFor_data();
    void fileNameFor();
    void percent_data();
    void percent();
    void download_data();
    void download();
    void failureKeepsEarlierFile();
    void refusedWithoutRequest_data();
    void refusedWithoutRequest();
    void stalledDownloadFailsAfterTimeout();
    void failedWriteAbortsTransfer();
    void sizeCap_data();
    void sizeCap();
    void setupsInTheFolder_data();
    void setupsInTheFolder();
};

// The expected name is the last path segment after percent-decoding. Query and fragment never
// count, even when they hold slashes or "..". An empty, "." or ".." segment, encoded or not, gives
// an empty name. In the "encoded slash splits" row %2F decodes to "/", so only "store" after it is
// kept.
void TestDownloader::fileNameFor_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "https://h/files/setup.exe"
                           << "setup.exe";
    QTest::newRow("query dropped") << "https://h/files/setup.exe?sig=a/b&x=../y"
                                   << "setup.exe";
    QTest::newRow("fragment dropped") << "https://h/setup.exe#part"
                                      << "setup.exe";
    QTest::newRow("encoded blank") << "https://h/my%20setup.exe"
                                   << "my setup.exe";
    QTest::newRow("encoded slash splits") << "https://h/files/..%2Fstore"
                                          << "store";
    QTest::newRow("trailing slash") << "https://h/files/"
                                    << "";
    QTest::newRow("no path") << "https://h"
                             << "";
    QTest::newRow("dot") << "https://h/files/."
                         << "";
    QTest::newRow("dot dot") << "https://h/files/.."
                             << "";
    QTest::newRow("encoded dot dot") << "https://h/files/%2E%2E"
                                     << "";
    QTest::newRow("only a query") << "https://h/?file=setup.exe"
                                  << "";
}

void TestDownloader::fileNameFor()
{
    QFETCH(QString, url);
    QTEST(Downloader::fileNameFor(url), "name");
}

// The result is a truncated integer percent, so 2 of 3 gives 66, not 67. It is -1 when the total
// is negative, zero or below what was received. The "large" row needs qint64: 3 GiB times 100 does
// not fit in 32 bits.
void TestDownloader::percent_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("percent");
    QTest::newRow("quarter") << qint64(50) << qint64(200) << 25;
    QTest::newRow("truncated") << qint64(2) << qint64(3) << 66;
    QTest::newRow("start") << qint64(0) << qint64(100) << 0;
    QTest::newRow("all") << qint64(200) << qint64(200) << 100;
    QTest::newRow("large") << qint64(3) * 1024 * 1024 * 1024 << qint64(4) * 1024 * 1024 * 1024 << 75;
    QTest::newRow("unknown total") << qint64(10) << qint64(-1) << -1;
    QTest::newRow("empty body") << qint64(0) << qint64(0) << -1;
    QTest::newRow("more than total") << qint64(300) << qint64(200) << -1;
}

void TestDownloader::percent()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QTEST(Downloader::percent(received, total), "percent");
}

void TestDownloader::download_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<int>("checksumForm"); // 0 lower, 1 upper, 2 wrong, 3 trailing blank
    QTest::addColumn<bool>("ok");
    // Case is ignored in the checksum, but a trailing blank makes it a mismatch. A redirect answer
    // is a failure and is not followed.
    QTest::newRow("upper-case checksum") << Answer::Normal << 1 << true;
    QTest::newRow("lower-case checksum") << Answer::Normal << 0 << true;
    QTest::newRow("mismatching checksum") << Answer::Normal << 2 << false;
    QTest::newRow("checksum with trailing blank") << Answer::Normal << 3 << false;
    QTest::newRow("404") << Answer::NotFound << 0 << false;
    QTest::newRow("redirect") << Answer::Redirect << 0 << false;
}

void TestDownloader::download()
{
    QFETCH(Answer, answer);
    QFETCH(int, checksumForm);
    QFETCH(bool, ok);

    const QByteArray bytes = setupBytes(300 * 1024);
    FakeUpdateService service;
    QVERIFY(service.start());
    service.setSetup("/files/setup.exe", bytes);
    service.setSetupAnswer(answer);

    QString checksum = FakeUpdateService::sha256(bytes);
    if (checksumForm == 1)
        checksum = checksum.toUpper();
    else if (checksumForm == 2)
        checksum = FakeUpdateService::sha256("other");
    else if (checksumForm == 3)
        checksum += ' ';

    QTemporaryDir dir;
    const QString folder = dir.filePath("update");
    QNetworkAccessManager manager;
    // The URL carries a signed query, yet the saved name must still be setup.exe. The "update"
    // folder does not exist before start, so the Downloader has to create it.
    Downloader downloader(service.url("/files/setup.exe?signature=s3cr3t"), checksum, folder, &manager);
    QSignalSpy finished(&downloader, &Downloader::finished);
    QSignalSpy error(&downloader, &Downloader::error);
    QSignalSpy progress(&downloader, &Downloader::progress);
    // Counts the replies the manager itself finished, so the wait below also covers the network
    // side ending.
    QSignalSpy sent(&manager, &QNetworkAccessManager::finished);
    downloader.start();
    // The end of the transfer is the last moment the downloader could answer again.
    QTRY_VERIFY_WITH_TIMEOUT(sent.count() == 1 && finished.count() + error.count() >= 1, 30000);
    // Exactly one of finished or error, never both, even after the transfer has fully ended.
    QCOMPARE(finished.count() + error.count(), 1);
    QCOMPARE(error.count(), ok ? 0 : 1);

    // The mask 0x0077 covers every group and other permission flag, so the folder made must be
    // open to its owner only.
    QCOMPARE(QFileInfo(folder).permissions() & 0x0077, QFile::Permissions());
    if (ok) {
        const QString file = folder + "/setup.exe";
        QCOMPARE(finished.at(0).at(0).toString(), file);
        QCOMPARE(filesIn(folder), QStringList{"setup.exe"});
        QFile saved(file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(saved.readAll() == bytes);
        // The saved file is readable and writable by its owner only and not executable.
        QCOMPARE(saved.permissions(),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().at(0).toInt(), 100);
    } else {
        // A failed download leaves nothing in the folder, not even a partial file.
        QCOMPARE(filesIn(folder), QStringList());
        // For 404 and redirect no body arrives, so no progress at all. With a checksum mismatch,
        // progress may already have been reported while the body came in.
        if (answer != Answer::Normal)
            QCOMPARE(progress.count(), 0);
    }
    // The redirect target must never be requested, whatever the answer was.
    for (const QUrl& request : service.requests())
        QVERIFY(request.path() != FakeUpdateService::redirectTarget());
}

// A failed download must leave an existing setup.exe of the same name untouched. A later verified
// download of that name replaces it.
void TestDownloader::failureKeepsEarlierFile()
{
    FakeUpdateService service;
    QVERIFY(service.start());
    service.setSetup("/setup.exe", "new setup");
    QTemporaryDir dir;
    QFile earlier(dir.filePath("setup.exe"));
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier setup");
    earlier.close();

    QNetworkAccessManager manager;
    // The checksum of "other" never matches "new setup", so this pass must end in error.
    Downloader failing(service.url("/setup.exe"), FakeUpdateService::sha256("other"), dir.path(), &manager);
    QSignalSpy error(&failing, &Downloader::error);
    failing.start();
    QTRY_COMPARE_WITH_TIMEOUT(error.count(), 1, 30000);
    QVERIFY(earlier.open(QIODevice::ReadOnly));
    QCOMPARE(earlier.readAll(), QByteArray("earlier setup"));
    earlier.close();
    QCOMPARE(filesIn(dir.path()), QStringList{"setup.exe"});

    Downloader replacing(service.url("/setup.exe"), FakeUpdateService::sha256("new setup"), dir.path(),
                         &manager);
    QSignalSpy finished(&replacing, &Downloader::finished);
    replacing.start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    // Reopening the same path reads the new bytes, so the earlier file was replaced, not kept
    // beside them.
    QVERIFY(earlier.open(QIODevice::ReadOnly));
    QCOMPARE(earlier.readAll(), QByteArray("new setup"));
}

// Every row must fail before any request is sent. The reasons are a non-https scheme to a host
// that is not the loopback service, a URL without a host or file name, or a folder that cannot be
// made.
void TestDownloader::refusedWithoutRequest_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("blockedFolder");
    QTest::newRow("plain http elsewhere") << "http://update.orvex.invalid/setup.exe" << false;
    QTest::newRow("file") << "file:///bin/sh" << false;
    QTest::newRow("qrc") << "qrc:/mapping/parameters.json" << false;
    QTest::newRow("no host") << "/setup.exe" << false;
    QTest::newRow("ends in slash") << "STANDIN/files/" << false;
    QTest::newRow("dot dot") << "STANDIN/files/.." << false;
    QTest::newRow("folder cannot be made") << "STANDIN/setup.exe" << true;
}

void TestDownloader::refusedWithoutRequest()
{
    QFETCH(QString, url);
    QFETCH(bool, blockedFolder);
    FakeUpdateService service;
    QVERIFY(service.start());
    service.setSetup("/setup.exe", "bytes");
    // Points the placeholder rows at the running service, so only the file name or the folder can
    // make them fail.
    url.replace("STANDIN", service.url(""));

    QTemporaryDir dir;
    QString folder = dir.filePath("update");
    if (blockedFolder) {
        // A file where the folder should be: the folder cannot be made whatever the user's rights.
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        folder += "/inner";
    }
    QNetworkAccessManager manager;
    Downloader downloader(url, FakeUpdateService::sha256("bytes"), folder, &manager);
    QSignalSpy finished(&downloader, &Downloader::finished);
    QSignalSpy error(&downloader, &Downloader::error);
    QSignalSpy sent(&manager, &QNetworkAccessManager::finished);
    downloader.start();
    QTRY_COMPARE(error.count(), 1);
    // Gives a late finished signal or request 50 ms to show up before the counts are checked.
    QTest::qWait(50);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(sent.count(), 0);
    QVERIFY(service.requests().isEmpty());
    QCOMPARE(filesIn(folder), QStringList());
}

// The Stall answer keeps the request open without sending the body, so only the transfer timeout
// can end it.
void TestDownloader::stalledDownloadFailsAfterTimeout()
{
    FakeUpdateService service;
    QVERIFY(service.start());
    service.setSetup("/setup.exe", "bytes");
    service.setSetupAnswer(Answer::Stall);
    QTemporaryDir dir;
    QNetworkAccessManager manager;
    Downloader downloader(service.url("/setup.exe"), FakeUpdateService::sha256("bytes"), dir.path(),
                          &manager);
    const int timeoutMs = 300;
    // Must be set before start() to govern this transfer.
    downloader.setTransferTimeout(timeoutMs);
    QSignalSpy finished(&downloader, &Downloader::finished);
    QSignalSpy error(&downloader, &Downloader::error);
    QElapsedTimer sinceStart;
    sinceStart.start();
    downloader.start();
    // Ended by the time-out set, long before half the default one could run out.
    const bool failed =
        QTest::qWaitFor([&error] { return !error.isEmpty(); }, Downloader::defaultTransferTimeoutMs / 2);
    QVERIFY2(failed, qPrintable(QStringLiteral("no error after %1 ms, time-out set %2 ms")
                                    .arg(sinceStart.elapsed())
                                    .arg(timeoutMs)));
    QCOMPARE(error.count(), 1);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(filesIn(dir.path()), QStringList());
}

// The cap is inclusive: 102400 bytes pass, while 102401 bytes are already refused.
void TestDownloader::sizeCap_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("ok");
    QTest::newRow("at the cap") << 100 * 1024 << true;
    QTest::newRow("one byte over the cap") << 100 * 1024 + 1 << false;
    QTest::newRow("far over the cap") << 3 * 1024 * 1024 << false;
}

void TestDownloader::sizeCap()
{
    QFETCH(int, size);
    QFETCH(bool, ok);
    const QByteArray bytes = setupBytes(size);
    FakeUpdateService service;
    QVERIFY(service.start());
    service.setSetup("/setup.exe", bytes);
    QTemporaryDir dir;
    QNetworkAccessManager manager;
    Downloader downloader(service.url("/setup.exe"), FakeUpdateService::sha256(bytes), dir.path(), &manager);
    downloader.setMaxSize(100 * 1024);
    QSignalSpy finished(&downloader, &Downloader::finished);
    QSignalSpy error(&downloader, &Downloader::error);
    downloader.start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + error.count(), 1, 30000);
    QCOMPARE(finished.count(), ok ? 1 : 0);
    QCOMPARE(filesIn(dir.path()), ok ? QStringList{"setup.exe"} : QStringList());
}

void TestDownloader::setupsInTheFolder_data()
{
    QTest::addColumn<QByteArray>("there");  // the named setup's file before the start; empty: none
    QTest::addColumn<bool>("checksumOk");   // the service's checksum matches the setup
    QTest::addColumn<int>("requests");      // downloads made
    QTest::addColumn<QStringList>("files"); // left in the folder
    // Every file present before start, kept as is when the pass fails.
    const QStringList all{".partial", "setup-1.exe", "setup-2.exe"};
    // A setup whose bytes already match the checksum is used without any request. After a
    // successful pass only that setup remains, and other setups and ".partial" are removed.
    QTest::newRow("verified setup already there")
        << QByteArray("setup 2") << true << 0 << QStringList{"setup-2.exe"};
    QTest::newRow("other bytes there") << QByteArray("stale") << true << 1 << QStringList{"setup-2.exe"};
    QTest::newRow("not there") << QByteArray() << true << 1 << QStringList{"setup-2.exe"};
    QTest::newRow("failed download keeps them") << QByteArray("stale") << false << 1 << all;
}

void TestDownloader::setupsInTheFolder()
{
    QFETCH(QByteArray, there);
    QFETCH(bool, checksumOk);
    QFETCH(int, requests);
    QFETCH(QStringList, files);

    FakeUpdateService service;
    QVERIFY(service.start());
    service.setSetup("/setup-2.exe", "setup 2");
    QTemporaryDir dir;
    // On failure, QVERIFY inside this lambda returns from the lambda only. The test itself goes
    // on, but the failure is recorded.
    const auto write = [&dir](const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write("setup-1.exe", "setup 1");
    write(".partial", "part");
    if (!there.isEmpty())
        write("setup-2.exe", there);

    QNetworkAccessManager manager;
    const QString checksum = FakeUpdateService::sha256(checksumOk ? "setup 2" : "other");
    // The checksum is given upper-case, since case does not matter to the comparison.
    Downloader downloader(service.url("/setup-2.exe"), checksum.toUpper(), dir.path(), &manager);
    QSignalSpy finished(&downloader, &Downloader::finished);
    QSignalSpy error(&downloader, &Downloader::error);
    downloader.start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + error.count(), 1, 30000);
    QCOMPARE(error.count(), checksumOk ? 0 : 1);
    if (checksumOk)
        QCOMPARE(finished.at(0).at(0).toString(), dir.filePath("setup-2.exe"));
    QCOMPARE(service.requests().size(), requests);
    QCOMPARE(filesIn(dir.path()), files);
    if (checksumOk) {
        QFile setup(dir.filePath("setup-2.exe"));
        QVERIFY(setup.open(QIODevice::ReadOnly));
        QCOMPARE(setup.readAll(), QByteArray("setup 2"));
    }
}

// Runs with a file size limit far below the setup's size: the first failing write ends the
// transfer, and nothing is left in the folder.
static int writeFailureChild(int argc, char** argv, const QString&)
{
    // The child has its own application object because it runs outside the test runner's main.
    QCoreApplication app(argc, argv);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits of 64 KiB, far below the 1 MiB setup, so a write fails well before the
    // end.
    rlimit limit{64 * 1024, 64 * 1024};
    // Each early exit code names the step that failed; the parent expects 0.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 10;

    const QByteArray bytes = setupBytes(1024 * 1024);
    FakeUpdateService service;
    if (!service.start())
        return 11;
    service.setSetup("/setup.exe", bytes);
    QTemporaryDir dir;
    QNetworkAccessManager manager;
    Downloader downloader(service.url("/setup.exe"), FakeUpdateService::sha256(bytes), dir.path(), &manager);
    QSignalSpy finished(&downloader, &Downloader::finished);
    QSignalSpy error(&downloader, &Downloader::error);
    downloader.start();
    QElapsedTimer timer;
    timer.start();
    // Polls for up to 90 s, inside the 120 s the parent allows for the child.
    while (finished.isEmpty() && error.isEmpty() && timer.elapsed() < 90000)
        QTest::qWait(10);
    if (error.count() != 1 || !finished.isEmpty())
        return 12;
    if (!filesIn(dir.path()).isEmpty())
        return 13;
    return 0;
}

// Runs the write-failure child with a 120 s limit. It expects a normal exit, code 0, and "cannot
// write" on the child's standard error.
void TestDownloader::failedWriteAbortsTransfer()
{
    const ChildResult result =
        ChildProcess::run("write-failure", {}, QProcessEnvironment::systemEnvironment(), 120000);
    QVERIFY2(!result.crashed(), result.err.constData());
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains("cannot write"), result.err.constData());
}

ORX_TEST_MAIN_WITH_CHILD(TestDownloader, writeFailureChild)
#include "tst_downloader.moc"
