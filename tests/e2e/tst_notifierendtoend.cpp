#include <csignal>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include "childprocess.h"
#include "childreport.h"
#include "cloudstandin.h"
#include "helpers/systemhelper.h"
#include "localsocket/localserver.h"
#include "netnspair.h"
#include "secretlogscan.h"
#include "signedincloud.h"

// The notifier and the connector programs against the cloud stand-in, in a network namespace of
// their own: the notifier signs in with its stored refresh token and hands it to the connector.
namespace {
constexpr int stepTimeoutMs = 60000;

// Joins every log_<program>_*.txt file under PROGRAMDATA/Velstrom/Orvex in entryList order and
// skips files that cannot be opened, so the result is empty until the program has written a log;
// callers poll it, and each call rereads every file from its start.
QString logOf(const QString& program)
{
    QString text;
    const QDir folder(qEnvironmentVariable("PROGRAMDATA") + QStringLiteral("/Velstrom/Orvex"));
    for (const QString& name : folder.entryList({QStringLiteral("log_%1_*.txt").arg(program)})) {
        QFile log(folder.filePath(name));
        if (log.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(log.readAll());
    }
    return text;
}
} // namespace

class TestNotifierEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void signInHandOverAndStates();
};

void TestNotifierEndToEnd::signInHandOverAndStates()
{
    // Skips rather than fails where NetnsPair reports that namespaces cannot be set up here.
    const QString reason = NetnsPair::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(QStringLiteral("End-to-end test skipped: ") + reason));
    const QString bin = qEnvironmentVariable("ORX_BIN_DIR");
    const QString connectorProgram = bin + QStringLiteral("/Orxlink");
    const QString notifierProgram = bin + QStringLiteral("/Orxbell");
    QVERIFY2(QFileInfo::exists(connectorProgram), qPrintable(connectorProgram));
    QVERIFY2(QFileInfo::exists(notifierProgram), qPrintable(notifierProgram));

    NetnsPair pair(QStringLiteral("10.81.0"));
    const QString problem = pair.create();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QString entered = pair.enter(pair.peerSide());
    QVERIFY2(entered.isEmpty(), qPrintable(entered));

    SystemHelper::initConfigurationPath();
    CloudStandIn standIn;
    QVERIFY(standIn.start());
    standIn.setRorg(QStringLiteral("org-e2e"));
    // Only the second member of the issued pair is seeded, as the notifier's stored refresh token.
    const QString seeded = standIn.issueTokens().second;
    QVERIFY(SignedInCloud::seedRefreshToken(QStringLiteral("Orxbell"), seeded.toUtf8()));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORXAUTH"), standIn.tokenUrl());
    environment.insert(QStringLiteral("ORXREST"), standIn.restUrl());
    environment.insert(QStringLiteral("ORXGRAPHQL"), standIn.lookupUrl());
    environment.insert(QStringLiteral("ORXHTTPPORT"), QStringLiteral("0"));
    // The offscreen platform lets the notifier's Qt GUI run with no display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Debug output in every category is switched on, so the log lines waited for below are written
    // whatever their level.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true"));

    QProcess connector;
    ChildReport connectorReport(connector);
    connector.setProcessEnvironment(environment);
    connector.setProcessChannelMode(QProcess::MergedChannels);
    connector.start(connectorProgram, {QStringLiteral("-noservice")});
    QVERIFY(connector.waitForStarted());
    QProcess notifier;
    ChildReport notifierReport(notifier);
    notifier.setProcessEnvironment(environment);
    notifier.setProcessChannelMode(QProcess::MergedChannels);
    // -s, as in the autostart entry, starts the notifier without opening the sign-in page.
    notifier.start(notifierProgram, {QStringLiteral("-s")});
    QVERIFY(notifier.waitForStarted());
    // Runs on every way out, including the early return of a failed check, so neither child
    // outlives the test: SIGTERM first, then a kill after 20 s.
    const auto stop = qScopeGuard([&] {
        for (QProcess* process : {&notifier, &connector}) {
            process->terminate();
            if (!process->waitForFinished(20000)) {
                process->kill();
                process->waitForFinished();
            }
        }
    });
    // Passes a wait's result through and, when it failed, prints the last 6000 characters of each
    // program's log first.
    const auto shown = [&](bool passed) {
        if (!passed)
            qWarning("notifier log:\n%s\nconnector log:\n%s", qPrintable(logOf("Orxbell").right(6000)),
                     qPrintable(logOf("Orxlink").right(6000)));
        return passed;
    };

    // The connector signs in with the notifier's token, and each side reports signed in and connected.
    QVERIFY(
        shown(QTest::qWaitFor([&] { return logOf("Orxlink").contains("login from user"); }, stepTimeoutMs)));
    QVERIFY(shown(QTest::qWaitFor(
        [&] {
            // Both states come from the notifier's own log, so this also shows that the
            // connector's state reached the notifier.
            const QString log = logOf("Orxbell");
            return log.contains("state change of Orxbell to 3") &&
                   log.contains("state change of Orxlink to 3");
        },
        stepTimeoutMs)));
    QCOMPARE(notifier.state(), QProcess::Running);
    QCOMPARE(connector.state(), QProcess::Running);

    // The notifier hands over its token again (as after each refresh of its own): the connector holds
    // that token already and changes nothing.
    const auto grants = [&standIn] {
        int count = 0;
        for (const CloudStandIn::Request& request : standIn.requests(CloudStandIn::Token))
            count += request.method == "POST" ? 1 : 0;
        return count;
    };
    // Taken before the hand-over: the same count afterwards shows the connector fetched no new
    // token.
    const int grantsBefore = grants();
    QVERIFY(LocalServer::write(QStringLiteral("Orxbell"), "orx://orvex.local/cloud/request_token", 1000));
    QVERIFY(shown(QTest::qWaitFor(
        [&] { return logOf("Orxlink").contains("login with the refresh token already held, nothing to do"); },
        stepTimeoutMs)));
    QCOMPARE(grants(), grantsBefore);

    // Each leaked form is added on its own line and becomes the failure message.
    QString leaked;
    // The children's captured output is scanned as well, since it can hold text that never reaches
    // a log file.
    const QString logs = logOf("Orxbell") + logOf("Orxlink") +
                         QString::fromUtf8(notifierReport.readAllStandardOutput()) +
                         QString::fromUtf8(connectorReport.readAllStandardOutput());
    for (const QString& secret : standIn.secrets()) {
        for (const QString& form : SecretLogScan::forms(secret)) {
            if (logs.contains(form))
                leaked += form + QLatin1Char('\n');
        }
    }
    QVERIFY2(leaked.isEmpty(), qPrintable(leaked));

    // Both end cleanly on SIGTERM, within the stop budget.
    for (QProcess* process : {&notifier, &connector}) {
        // Each program is stopped on its own and must end with a normal exit and code 0.
        QVERIFY2(ChildProcess::stop(*process, SIGTERM),
                 qPrintable(process->program() + " still running 30 s after SIGTERM"));
        QVERIFY(process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0);
    }
}

QTEST_GUILESS_MAIN(TestNotifierEndToEnd)
#include "tst_notifierendtoend.moc"
