#include <algorithm>
#include <csignal>
#include <cstdio>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include "childprocess.h"
#include "childreport.h"
#include "cloudstandin.h"
#include "fakenotifier.h"
#include "netnspair.h"

// The whole chain: the fake device in one network namespace; the connector program, the cloud
// stand-in and a fake notifier in the other (this test's thread enters it), joined by a veth pair.
namespace {
const QString serial = QStringLiteral("E2E00023");
const QString hardwareAddress = QStringLiteral("02:4f:52:00:00:23");
const QString modbusPort = QStringLiteral("1502");
const QString organisation = QStringLiteral("org-e2e");
constexpr int stepTimeoutMs = 30000;

// The stand-in's thing of the device; empty until the device is registered.
QString thingOf(const CloudStandIn& standIn)
{
    for (const QString& id : standIn.thingIds()) {
        if (standIn.thing(id).serialnum == serial)
            return id;
    }
    return {};
}

// The last value the cloud holds for a value item of a segment.
QString heldValue(const CloudStandIn& standIn, const QString& segment, const QString& name)
{
    const QMap<QString, QJsonObject> items = standIn.thing(thingOf(standIn)).segments.value(segment);
    for (auto it = items.cbegin(); it != items.cend(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it->value(QStringLiteral("value")).toVariant().toString();
    }
    return {};
}

// The states reported for one transaction, in order.
QStringList reportedStates(const CloudStandIn& standIn, const QString& transactionId)
{
    QStringList states;
    for (const CloudStandIn::TransactionReport& report : standIn.transactionReports()) {
        if (report.transactionId == transactionId)
            states.append(report.state);
    }
    return states;
}

// Pushes one configuration-change request once the connector listens for the thing's changes.
bool pushChange(CloudStandIn& standIn, const QString& transactionId, const QString& name,
                const QString& value)
{
    const QJsonArray values{QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("value"), value}}};
    return QTest::qWaitFor(
               [&] {
                   for (const CloudStandIn::Subscription& subscription : standIn.realtimeSubscriptions()) {
                       if (subscription.operation == QLatin1String("subscription configurationChange") &&
                           subscription.variables.value(QStringLiteral("cloudid")).toString() ==
                               thingOf(standIn))
                           return true;
                   }
                   return false;
               },
               stepTimeoutMs) &&
           standIn.pushConfigurationChange(thingOf(standIn), QStringLiteral("NEW_REQUEST"), transactionId,
                                           values) > 0;
}
} // namespace

class TestConnectorEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void deviceToCloudAndBack();

private:
    // The device's output lines so far.
    QStringList deviceLines();
    bool deviceSaw(const QString& line) { return deviceLines().contains(line); }
    // The connector's log so far.
    QByteArray connectorLog() const;
    // What the device, the notifier, the stand-in and the connector's log show.
    QByteArray diagnostics();
    // Prints the diagnostics when a step did not pass.
    bool shown(bool passed);

    QProcess* m_device = nullptr;
    QByteArray m_deviceOut;
    QStringList m_notifierReports;
    CloudStandIn* m_standIn = nullptr;
};

QStringList TestConnectorEndToEnd::deviceLines()
{
    m_deviceOut += m_device->readAllStandardOutput();
    return QString::fromUtf8(m_deviceOut).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray TestConnectorEndToEnd::connectorLog() const
{
    QByteArray text;
    const QDir folder(qEnvironmentVariable("PROGRAMDATA") + QStringLiteral("/Velstrom/Orvex"));
    for (const QString& name : folder.entryList({QStringLiteral("log_Orxlink_*.txt")})) {
        QFile log(folder.filePath(name));
        if (log.open(QIODevice::ReadOnly))
            text += log.readAll();
    }
    return text;
}

QByteArray TestConnectorEndToEnd::diagnostics()
{
    const QStringList device = deviceLines();
    QByteArray text = "fake device (discovery requests left out):\n";
    for (const QString& line : device) {
        if (!line.startsWith(QLatin1String("request ")))
            text += line.toUtf8() + '\n';
    }
    text += "notifier reports:\n" + m_notifierReports.join(QLatin1Char('\n')).toUtf8() + '\n';
    if (m_standIn) {
        for (const QString& id : m_standIn->thingIds()) {
            const CloudStandIn::Thing thing = m_standIn->thing(id);
            text += "thing " + id.toUtf8() + " sn " + thing.serialnum.toUtf8() + ":\n";
            for (auto segment = thing.segments.cbegin(); segment != thing.segments.cend(); ++segment) {
                for (auto item = segment->cbegin(); item != segment->cend(); ++item)
                    text += "  " + segment.key().toUtf8() + " " + item.key().toUtf8() + " " +
                            QJsonDocument(item.value()).toJson(QJsonDocument::Compact) + '\n';
            }
        }
        for (const CloudStandIn::TransactionReport& report : m_standIn->transactionReports())
            text += "transaction " + report.transactionId.toUtf8() + " " + report.state.toUtf8() + '\n';
        for (const QString& mismatch : m_standIn->operationMismatches())
            text += "mismatch " + mismatch.toUtf8() + '\n';
    }
    const QList<QByteArray> lines = connectorLog().split('\n');
    text += "connector log (end):\n";
    for (int i = qMax(0, lines.size() - 80); i < lines.size(); ++i)
        text += lines.at(i) + '\n';
    return text;
}

bool TestConnectorEndToEnd::shown(bool passed)
{
    if (!passed)
        std::fprintf(stderr, "%s\n", diagnostics().constData());
    return passed;
}

void TestConnectorEndToEnd::deviceToCloudAndBack()
{
    const QString reason = NetnsPair::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(QStringLiteral("End-to-end test skipped: ") + reason));
    const QString bin = qEnvironmentVariable("ORX_BIN_DIR");
    const QString connectorProgram = bin + QStringLiteral("/Orxlink");
    const QString deviceProgram = bin + QStringLiteral("/orxfakeenetsdevice");
    QVERIFY2(QFileInfo::exists(connectorProgram), qPrintable(connectorProgram));
    QVERIFY2(QFileInfo::exists(deviceProgram), qPrintable(deviceProgram));

    NetnsPair pair(QStringLiteral("10.79.0"));
    const QString problem = pair.create();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    m_device = pair.start(pair.deviceSide(), deviceProgram,
                          {"--hardware-address", hardwareAddress, "--address", pair.deviceAddress(),
                           "--serial", serial, "--modbus-address", pair.deviceAddress(), "--modbus-port",
                           modbusPort, "--lifetime", "600"});
    QVERIFY(m_device->waitForStarted());
    QVERIFY(shown(QTest::qWaitFor([&] { return deviceSaw(QStringLiteral("ready")); }, stepTimeoutMs)));

    // From here on the stand-in, the notifier and the connector live in the peer side.
    const QString entered = pair.enter(pair.peerSide());
    QVERIFY2(entered.isEmpty(), qPrintable(entered));

    CloudStandIn standIn;
    QVERIFY(standIn.start());
    m_standIn = &standIn;
    const auto forgetStandIn = qScopeGuard([this] { m_standIn = nullptr; });
    // The cloud's configuration of the device's thing, answered to the registration's meta: the
    // alarm properties re-read every 500 ms (a property without an interval is read once only).
    QJsonObject properties;
    for (const char* name : {"Alarm", "Alarm_Signature", "Alarm_Action", "Alarm_Msg"})
        properties.insert(QLatin1String(name), QJsonObject{{"config", QJsonObject{{"interval", 500}}}});
    const QByteArray config =
        QJsonDocument(
            QJsonObject{{"deviceData",
                         QJsonObject{{"children",
                                      QJsonObject{{"properties", QJsonObject{{"children", properties}}}}}}}})
            .toJson(QJsonDocument::Compact);
    standIn.setRorg(organisation);
    QList<QJsonObject> registrations;
    connect(&standIn, &CloudStandIn::operationReceived, this,
            [&](const QString& operation, const QJsonObject& variables) {
                if (operation == QLatin1String("mutation register") &&
                    variables.value(QStringLiteral("serialnum")).toString() == serial)
                    registrations.append(variables);
                const QString id = variables.value(QStringLiteral("cloudid")).toString();
                if (operation == QLatin1String("mutation meta") && standIn.thing(id).serialnum == serial)
                    standIn.setThingConfig(id, config);
            });
    // The cloud connection cannot be made (the lookup of its endpoints is refused) until the
    // connector has read the device.
    standIn.setFault(CloudStandIn::Rest, CloudStandIn::Fault::Refuse);

    FakeNotifier notifier(&standIn);
    int tokensSent = 0;
    connect(&notifier, &FakeNotifier::tokenSent, this, [&](bool sent) { tokensSent += sent ? 1 : 0; });
    connect(&notifier, &FakeNotifier::stateReported, this,
            [&](const QString& response) { m_notifierReports.append(response); });
    QVERIFY(notifier.start());

    QProcess connector;
    ChildReport connectorReport(connector);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORXAUTH"), standIn.tokenUrl());
    environment.insert(QStringLiteral("ORXREST"), standIn.restUrl());
    environment.insert(QStringLiteral("ORXGRAPHQL"), standIn.lookupUrl());
    environment.insert(QStringLiteral("ORXMODBUSPORT"), modbusPort);
    environment.insert(QStringLiteral("ORXENETSDETECTIONINTERVALMIN"), QStringLiteral("1"));
    environment.insert(QStringLiteral("ORXENETSDETECTIONINTERVALMAX"), QStringLiteral("2"));
    environment.insert(QStringLiteral("ORXCOLLECTTIMEOUT"), QStringLiteral("2000"));
    connector.setProcessEnvironment(environment);
    connector.setProcessChannelMode(QProcess::MergedChannels);
    connector.start(connectorProgram, {QStringLiteral("-noservice")});
    QVERIFY(connector.waitForStarted());
    const auto stopConnector = qScopeGuard([&] {
        connector.kill();
        connector.waitForFinished();
    });

    // The notifier hands over a refresh token when asked.
    QVERIFY(shown(QTest::qWaitFor([&] { return tokensSent > 0; }, stepTimeoutMs)));

    // Discovery across the veth pair: a discover request, then the get of the device's identity.
    const auto requests = [&](const char* kind) {
        return deviceLines()
            .filter(QRegularExpression(QStringLiteral("^request ") + QLatin1String(kind)))
            .size();
    };
    QVERIFY(shown(QTest::qWaitFor([&] { return requests("44") > 0 && requests("47") > 0; }, stepTimeoutMs)));
    // Discover requests follow at the interval set (1 s), far below the 20 s default: timed from one
    // seen as it came to the next.
    const auto nextDiscoverMs = [&] {
        const int seen = requests("44");
        QElapsedTimer clock;
        clock.start();
        return QTest::qWaitFor([&] { return requests("44") > seen; }, stepTimeoutMs) ? clock.elapsed() : -1;
    };
    nextDiscoverMs();
    const qint64 intervalMs = nextDiscoverMs();
    QVERIFY2(shown(intervalMs >= 0 && intervalMs < 10000),
             qPrintable(QStringLiteral("next discover request after %1 ms").arg(intervalMs)));

    // The answer becomes a device, read over Modbus while the cloud is still out of reach.
    QVERIFY(
        shown(QTest::qWaitFor([&] { return deviceSaw(QStringLiteral("master connected")); }, stepTimeoutMs)));
    QVERIFY(shown(QTest::qWaitFor(
        [&] { return connectorLog().contains("(" + serial.toUtf8() + ") change state to: Connected"); },
        stepTimeoutMs)));
    QTest::qWait(1000);

    // Then the cloud answers: signed in, connected, the notifier told so, the device registered.
    standIn.setFault(CloudStandIn::Rest, CloudStandIn::Fault::None);
    const QString online = QStringLiteral(R"({"Orxlink":{"isAuth":true,"isConnected":true}})");
    QVERIFY(shown(QTest::qWaitFor([&] { return m_notifierReports.contains(online); }, stepTimeoutMs)));
    QVERIFY(shown(QTest::qWaitFor([&] { return !registrations.isEmpty(); }, stepTimeoutMs)));
    QCOMPARE(registrations.first().value(QStringLiteral("ref")).toString(), QStringLiteral("7730-18"));
    QCOMPARE(registrations.first().value(QStringLiteral("ref_name")).toString(), QStringLiteral("Tarnix"));
    const QString thingId = thingOf(standIn);
    QCOMPARE(standIn.thing(thingId).org, organisation);

    // Its meta data and the values read over Modbus reach the cloud.
    QVERIFY(shown(
        QTest::qWaitFor([&] { return standIn.thing(thingId).meta.contains("deviceData"); }, stepTimeoutMs)));
    QVERIFY(shown(QTest::qWaitFor(
        [&] {
            return heldValue(standIn, QStringLiteral("properties"), QStringLiteral("properties.DEV_SN")) ==
                       serial &&
                   heldValue(standIn, QStringLiteral("dashboard"),
                             QStringLiteral("dashboard.comprpressure")) == QLatin1String("5") &&
                   heldValue(standIn, QStringLiteral("info"), QStringLiteral("info.deviceState")) ==
                       QLatin1String("Green");
        },
        stepTimeoutMs)));

    // A configuration change pushed by the cloud is written to the device, read back and reported.
    QVERIFY(shown(pushChange(standIn, QStringLiteral("tx-e2e-1"),
                             QStringLiteral("settings.comprpressure.setl"), QStringLiteral("6.5"))));
    QVERIFY(shown(QTest::qWaitFor([&] { return deviceSaw(QStringLiteral("write ComprPressure_SetL 6.5")); },
                                  stepTimeoutMs)));
    QVERIFY(shown(QTest::qWaitFor(
        [&] { return reportedStates(standIn, QStringLiteral("tx-e2e-1")).size() >= 2; }, stepTimeoutMs)));
    QCOMPARE(reportedStates(standIn, QStringLiteral("tx-e2e-1")),
             (QStringList{QStringLiteral("SEND_TO_DEVICE_OK"), QStringLiteral("CONFIRM_SUCCESS")}));
    QVERIFY(shown(QTest::qWaitFor(
        [&] {
            return heldValue(standIn, QStringLiteral("settings"),
                             QStringLiteral("settings.comprpressure.setl")) == QLatin1String("6.5");
        },
        stepTimeoutMs)));

    // An alarm raised on the device reaches the cloud as a message and as the status light.
    m_device->write("alarm 0x2a Error Compressor too hot\n");
    QVERIFY(shown(QTest::qWaitFor([&] { return deviceSaw(QStringLiteral("alarm raised")); }, stepTimeoutMs)));
    QString messageId;
    QVERIFY(shown(QTest::qWaitFor(
        [&] {
            for (const QJsonObject& item :
                 standIn.thing(thingId).segments.value(QStringLiteral("messages"))) {
                if (item.value(QStringLiteral("code")).toString() == QLatin1String("0x2a") &&
                    item.value(QStringLiteral("level")).toString() == QLatin1String("Error") &&
                    item.value(QStringLiteral("msg")).toString() == QLatin1String("Compressor too hot") &&
                    item.value(QStringLiteral("confirmable")).toBool())
                    messageId = item.value(QStringLiteral("id")).toString();
            }
            return !messageId.isEmpty();
        },
        stepTimeoutMs)));
    QVERIFY(shown(QTest::qWaitFor(
        [&] {
            return heldValue(standIn, QStringLiteral("info"), QStringLiteral("info.deviceState")) ==
                   QLatin1String("Red");
        },
        stepTimeoutMs)));

    // The confirmation pushed by the cloud writes 0 to Alarm_Action once, and the alarm clears.
    QVERIFY(shown(
        pushChange(standIn, QStringLiteral("tx-e2e-2"), QStringLiteral("messages.confirm"), messageId)));
    QVERIFY(shown(
        QTest::qWaitFor([&] { return deviceSaw(QStringLiteral("write Alarm_Action 0")); }, stepTimeoutMs)));
    QVERIFY(shown(QTest::qWaitFor(
        [&] {
            return reportedStates(standIn, QStringLiteral("tx-e2e-2"))
                       .contains(QStringLiteral("SEND_TO_DEVICE_OK")) &&
                   heldValue(standIn, QStringLiteral("info"), QStringLiteral("info.deviceState")) ==
                       QLatin1String("Green");
        },
        stepTimeoutMs)));
    m_device->write("show\n");
    QVERIFY(shown(
        QTest::qWaitFor([&] { return deviceSaw(QStringLiteral("value version 0.0")); }, stepTimeoutMs)));
    QVERIFY(shown(deviceSaw(QStringLiteral("value Alarm 0"))));
    QCOMPARE(deviceLines().filter(QRegularExpression(QStringLiteral("^write Alarm_Action "))).size(), 1);

    // Every operation text the connector sent is the cloud's.
    QVERIFY2(standIn.operationMismatches().isEmpty(), qPrintable(standIn.operationMismatches().join('\n')));

    // The connector ends cleanly on its stop signal.
    QVERIFY2(ChildProcess::stop(connector, SIGTERM), "still running 30 s after SIGTERM");
    QVERIFY2(connector.exitStatus() == QProcess::NormalExit && connector.exitCode() == 0,
             diagnostics().constData());
}

QTEST_GUILESS_MAIN(TestConnectorEndToEnd)
#include "tst_connectorendtoend.moc"
