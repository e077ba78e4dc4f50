#include <csignal>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>

#include "cloudstandin.h"
#include "localsocket/localserver.h"
#include "netnspair.h"

// The whole chain: the fake device in one network namespace; the connector program, the cloud
// stand-in and a fake notifier in the other (this test's thread enters it), joined by a veth pair.
namespace {
const QString serial = QStringLiteral("E2E00023");
const QString hardwareAddress = QStringLiteral("02:4f:52:00:00:23");
const QString modbusPort = QStringLiteral("1502");
const QString thingId = QStringLiteral("thing-e2e-1");
const QString organisation = QStringLiteral("org-e2e");
const QString configurationChange = QStringLiteral("subscription configurationChange");
constexpr int stepTimeoutMs = 30000;

const QStringList valueMutations{QStringLiteral("addDashboard"),   QStringLiteral("addInfo"),
                                 QStringLiteral("addMaintenance"), QStringLiteral("addParameters"),
                                 QStringLiteral("addProperties"),  QStringLiteral("addSettings"),
                                 QStringLiteral("addMessages")};

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The variables of every GraphQL operation of that key ("mutation register") the stand-in received.
QList<QJsonObject> operations(const CloudStandIn& standIn, const QString& key)
{
    QList<QJsonObject> found;
    for (const CloudStandIn::Request& request : standIn.requests(CloudStandIn::GraphQL)) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        if (CloudStandIn::operationKey(body.value(QStringLiteral("query")).toString()) == key)
            found.append(body.value(QStringLiteral("variables")).toObject());
    }
    return found;
}

// The items of every write of a segment mutation for the thing, in the order sent.
QList<QJsonObject> items(const CloudStandIn& standIn, const QString& mutation, const QString& variable)
{
    QList<QJsonObject> found;
    for (const QJsonObject& variables : operations(standIn, QStringLiteral("mutation ") + mutation)) {
        if (variables.value(QStringLiteral("thingid")).toString() != thingId)
            continue;
        for (const QJsonValue& item : variables.value(variable).toArray())
            found.append(item.toObject());
    }
    return found;
}

// The latest value the cloud received for a value item.
QString latestValue(const CloudStandIn& standIn, const QString& mutation, const QString& name)
{
    QString value;
    for (const QJsonObject& item : items(standIn, mutation, QStringLiteral("parameters"))) {
        if (item.value(QStringLiteral("name")).toString().compare(name, Qt::CaseInsensitive) == 0)
            value = item.value(QStringLiteral("value")).toVariant().toString();
    }
    return value;
}

// The states reported for one transaction, in order.
QStringList reportedStates(const CloudStandIn& standIn, const QString& transactionId)
{
    QStringList states;
    for (const QJsonObject& variables : operations(standIn, QStringLiteral("mutation transactionUpdate"))) {
        if (variables.value(QStringLiteral("transactionid")).toString() == transactionId)
            states.append(variables.value(QStringLiteral("state")).toString());
    }
    return states;
}

bool subscribed(const CloudStandIn& standIn)
{
    for (const CloudStandIn::Subscription& subscription : standIn.realtimeSubscriptions()) {
        if (subscription.operation == configurationChange &&
            subscription.variables.value(QStringLiteral("cloudid")).toString() == thingId)
            return true;
    }
    return false;
}

QJsonObject changeRequest(const QString& transactionId, const QString& name, const QString& value)
{
    const QJsonObject change{
        {QStringLiteral("request_status"), QStringLiteral("NEW_REQUEST")},
        {QStringLiteral("transaction_id"), transactionId},
        {QStringLiteral("request_values"),
         QJsonArray{QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("value"), value}}}}};
    return {{QStringLiteral("data"), QJsonObject{{QStringLiteral("onConfigurationChange"), change}}}};
}

// The answers of the maker's cloud to the connector's device sync: one thing for the device, an
// empty configuration, every write accepted.
void answerDeviceSync(CloudStandIn& standIn)
{
    const QJsonObject thing{
        {QStringLiteral("id"), thingId},       {QStringLiteral("rorg"), organisation},
        {QStringLiteral("org"), organisation}, {QStringLiteral("model"), QStringLiteral("7730-18")},
        {QStringLiteral("sn"), serial},        {QStringLiteral("name"), QStringLiteral("Tarnix")}};
    const auto answer = [&](const QString& operation, const QString& field, const QJsonValue& result) {
        standIn.setGraphqlAnswer(operation, 200,
                                 compact({{QStringLiteral("data"), QJsonObject{{field, result}}}}));
    };
    answer(QStringLiteral("mutation register"), QStringLiteral("registerThing"), thing);
    answer(QStringLiteral("mutation meta"), QStringLiteral("meta"), QStringLiteral("{}"));
    answer(QStringLiteral("query getConfig"), QStringLiteral("getConfig"), QStringLiteral("{}"));
    for (const QString& mutation : valueMutations)
        answer(QStringLiteral("mutation ") + mutation, mutation,
               QJsonObject{
                   {QStringLiteral("ts_mod_latest"), QString::number(QDateTime::currentMSecsSinceEpoch())}});
    answer(QStringLiteral("mutation transactionUpdate"), QStringLiteral("configurationChange"),
           QJsonObject{{QStringLiteral("thingId"), thingId}});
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
    // What to show when a step fails: the device's lines and the end of the connector's log.
    QByteArray diagnostics();

    QProcess* m_device = nullptr;
    QByteArray m_deviceOut;
    QStringList m_notifierReports;
};

QStringList TestConnectorEndToEnd::deviceLines()
{
    m_deviceOut += m_device->readAllStandardOutput();
    return QString::fromUtf8(m_deviceOut).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray TestConnectorEndToEnd::diagnostics()
{
    QByteArray text = "fake device:\n" + deviceLines().join(QLatin1Char('\n')).toUtf8();
    text += "\nnotifier reports:\n" + m_notifierReports.join(QLatin1Char('\n')).toUtf8();
    const QDir folder(qEnvironmentVariable("PROGRAMDATA") + QStringLiteral("/Velstrom/Orvex"));
    for (const QString& name : folder.entryList({QStringLiteral("log_Orxlink_*.txt")})) {
        QFile log(folder.filePath(name));
        if (log.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> lines = log.readAll().split('\n');
            text += "\nconnector log " + name.toUtf8() + " (end):\n";
            for (int i = qMax(0, lines.size() - 60); i < lines.size(); ++i)
                text += lines.at(i) + '\n';
        }
    }
    return text;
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
    if (!problem.isEmpty())
        QSKIP(qPrintable(QStringLiteral("Cannot set up network namespaces here: ") + problem));

    m_device = pair.start(pair.deviceSide(), deviceProgram,
                          {"--hardware-address", hardwareAddress, "--address", pair.deviceAddress(),
                           "--serial", serial, "--modbus-address", pair.deviceAddress(), "--modbus-port",
                           modbusPort, "--lifetime", "600"});
    QVERIFY(m_device->waitForStarted());
    QVERIFY2(QTest::qWaitFor([&] { return deviceSaw(QStringLiteral("ready")); }, 15000),
             diagnostics().constData());

    // From here on the stand-in, the notifier and the connector live in the peer side.
    const QString entered = pair.enter(pair.peerSide());
    QVERIFY2(entered.isEmpty(), qPrintable(entered));

    CloudStandIn standIn;
    QVERIFY(standIn.start());
    standIn.setRorg(organisation);
    answerDeviceSync(standIn);

    // The notifier: hands out a refresh token the stand-in issued when asked, keeps the reports.
    const QString refreshToken = standIn.issueTokens().second;
    int tokenRequests = 0;
    LocalServer notifier(QStringLiteral("Orxbell"));
    connect(&notifier, &LocalServer::received, this, [&](const QByteArray& data) {
        const QUrl url(QString::fromUtf8(data), QUrl::TolerantMode);
        if (url.path().contains(QLatin1String("/cloud/request_token"))) {
            ++tokenRequests;
            QUrl login(QStringLiteral("orx://orvex.local/cloud/login"));
            login.setQuery(QUrlQuery{{QStringLiteral("refresh_token"), refreshToken}});
            LocalServer::write(QStringLiteral("Orxlink"), login.toEncoded(), 1000);
        } else if (url.path().contains(QLatin1String("/cloud/state"))) {
            m_notifierReports.append(
                QUrlQuery(url).queryItemValue(QStringLiteral("response"), QUrl::FullyDecoded));
        }
    });
    notifier.start();

    QProcess connector;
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

    // Signed in through the notifier, connected to the cloud, and the notifier told so.
    QEXPECT_FAIL("", "the connector's main object does not start the cloud connection yet", Abort);
    const QString online = QStringLiteral(R"({"Orxlink":{"isAuth":true,"isConnected":true}})");
    QVERIFY2(QTest::qWaitFor([&] { return tokenRequests > 0; }, stepTimeoutMs), diagnostics().constData());
    QVERIFY2(QTest::qWaitFor([&] { return m_notifierReports.contains(online); }, stepTimeoutMs),
             diagnostics().constData());

    // Discovery across the veth pair: a discover request, then the get of the device's identity.
    QVERIFY2(
        QTest::qWaitFor([&] { return deviceLines().filter(QRegularExpression("^request 44")).size() > 0; },
                        stepTimeoutMs),
        diagnostics().constData());
    QVERIFY2(
        QTest::qWaitFor([&] { return deviceLines().filter(QRegularExpression("^request 47")).size() > 0; },
                        stepTimeoutMs),
        diagnostics().constData());

    // The answer becomes a device: it is connected over Modbus and registered.
    QEXPECT_FAIL("", "the connector does not turn discovery answers into devices yet (event handling)",
                 Abort);
    QVERIFY2(QTest::qWaitFor([&] { return deviceSaw(QStringLiteral("master connected")); }, stepTimeoutMs),
             diagnostics().constData());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     for (const QJsonObject& v : operations(standIn, QStringLiteral("mutation register"))) {
                         if (v.value(QStringLiteral("serialnum")).toString() == serial)
                             return v.value(QStringLiteral("ref")).toString() == QLatin1String("7730-18");
                     }
                     return false;
                 },
                 stepTimeoutMs),
             diagnostics().constData());

    // Its meta data and the values read over Modbus reach the cloud.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     for (const QJsonObject& v : operations(standIn, QStringLiteral("mutation meta"))) {
                         if (v.value(QStringLiteral("cloudid")).toString() == thingId &&
                             v.value(QStringLiteral("meta")).toString().contains(QLatin1String("deviceData")))
                             return true;
                     }
                     return false;
                 },
                 stepTimeoutMs),
             diagnostics().constData());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return latestValue(standIn, QStringLiteral("addInfo"), QStringLiteral("info.sn")) ==
                                serial &&
                            latestValue(standIn, QStringLiteral("addDashboard"),
                                        QStringLiteral("dashboard.comprpressure")) == QLatin1String("5");
                 },
                 stepTimeoutMs),
             diagnostics().constData());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return latestValue(standIn, QStringLiteral("addInfo"),
                                        QStringLiteral("info.deviceState")) == QLatin1String("Green");
                 },
                 stepTimeoutMs),
             diagnostics().constData());

    // A configuration change pushed by the cloud is written to the device, read back and reported.
    QVERIFY2(QTest::qWaitFor([&] { return subscribed(standIn); }, stepTimeoutMs), diagnostics().constData());
    QCOMPARE(
        standIn.pushData(configurationChange,
                         changeRequest(QStringLiteral("tx-e2e-1"),
                                       QStringLiteral("settings.comprpressure.setl"), QStringLiteral("6.5"))),
        1);
    QVERIFY2(QTest::qWaitFor([&] { return deviceSaw(QStringLiteral("write ComprPressure_SetL 6.5")); },
                             stepTimeoutMs),
             diagnostics().constData());
    QVERIFY2(QTest::qWaitFor([&] { return reportedStates(standIn, QStringLiteral("tx-e2e-1")).size() >= 2; },
                             stepTimeoutMs),
             diagnostics().constData());
    QCOMPARE(reportedStates(standIn, QStringLiteral("tx-e2e-1")),
             (QStringList{QStringLiteral("SEND_TO_DEVICE_OK"), QStringLiteral("CONFIRM_SUCCESS")}));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return latestValue(standIn, QStringLiteral("addSettings"),
                                        QStringLiteral("settings.comprpressure.setl")) ==
                            QLatin1String("6.5");
                 },
                 stepTimeoutMs),
             diagnostics().constData());

    // An alarm raised on the device reaches the cloud as a message and as the status light.
    m_device->write("alarm 0x2a Error Compressor too hot\n");
    QVERIFY2(QTest::qWaitFor([&] { return deviceSaw(QStringLiteral("alarm raised")); }, 10000),
             diagnostics().constData());
    QString messageId;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     for (const QJsonObject& item :
                          items(standIn, QStringLiteral("addMessages"), QStringLiteral("messages"))) {
                         if (item.value(QStringLiteral("code")).toString() == QLatin1String("0x2a") &&
                             item.value(QStringLiteral("level")).toString() == QLatin1String("Error") &&
                             item.value(QStringLiteral("msg")).toString() ==
                                 QLatin1String("Compressor too hot") &&
                             item.value(QStringLiteral("confirmable")).toBool())
                             messageId = item.value(QStringLiteral("id")).toString();
                     }
                     return !messageId.isEmpty();
                 },
                 stepTimeoutMs),
             diagnostics().constData());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return latestValue(standIn, QStringLiteral("addInfo"),
                                        QStringLiteral("info.deviceState")) == QLatin1String("Red");
                 },
                 stepTimeoutMs),
             diagnostics().constData());

    // The confirmation pushed by the cloud writes 0 to Alarm_Action once, and the alarm clears.
    QCOMPARE(
        standIn.pushData(configurationChange, changeRequest(QStringLiteral("tx-e2e-2"),
                                                            QStringLiteral("messages.confirm"), messageId)),
        1);
    QVERIFY2(
        QTest::qWaitFor([&] { return deviceSaw(QStringLiteral("write Alarm_Action 0")); }, stepTimeoutMs),
        diagnostics().constData());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return latestValue(standIn, QStringLiteral("addInfo"),
                                        QStringLiteral("info.deviceState")) == QLatin1String("Green");
                 },
                 stepTimeoutMs),
             diagnostics().constData());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return reportedStates(standIn, QStringLiteral("tx-e2e-2"))
                         .contains(QStringLiteral("SEND_TO_DEVICE_OK"));
                 },
                 stepTimeoutMs),
             diagnostics().constData());
    m_device->write("show\n");
    QVERIFY2(QTest::qWaitFor([&] { return deviceSaw(QStringLiteral("value version 0.0")); }, 10000),
             diagnostics().constData());
    QVERIFY2(deviceSaw(QStringLiteral("value Alarm 0")), diagnostics().constData());
    QCOMPARE(deviceLines().filter(QRegularExpression(QStringLiteral("^write Alarm_Action "))).size(), 1);

    // The connector ends cleanly on its stop signal.
    connector.terminate();
    QVERIFY(connector.waitForFinished(30000));
    QVERIFY2(connector.exitStatus() == QProcess::NormalExit && connector.exitCode() == 0,
             (connector.readAll() + diagnostics()).constData());
}

QTEST_GUILESS_MAIN(TestConnectorEndToEnd)
#include "tst_connectorendtoend.moc"
