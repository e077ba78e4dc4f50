#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>

#include "cloud/cloudconfig.h"
#include "cloudoperations.h"
#include "cloudstandin.h"
#include "device/deviceread.h"
#include "device/mappinghelper.h"
#include "eventwait.h"
#include "helpers/systemhelper.h"
#include "legacycloudmanager.h"
#include "legacycloudmanager_p.h"
#include "signedincloud.h"
#include "syncoperationtext.h"
#include "treefixtures.h"

namespace {

// Bound of the waits on chains through the cloud stand-in, the HTTP client's thread and the store:
// they end with the event, so it is long enough for a stalled machine.
constexpr int eventTimeout = 60000;

// Reaches the private part through d_ptr, so that a test can inspect the collect timers and hand a
// write response straight to onWriteResponse without the network.
class Manager : public LegacyCloudManager
{
public:
    // A null storage is used by tests that never connect. The default interval is the 600000 ms
    // that the pacing tests check.
    explicit Manager(StorageProvider* storage, int interval = 600000)
        : LegacyCloudManager(nullptr, QStringLiteral("Orxlink:1"), storage, interval)
    {}
    LegacyCloudManagerPrivate* sync() const { return static_cast<LegacyCloudManagerPrivate*>(d_ptr); }
    // The periodic collect timer, which is restarted by a forced collect.
    QTimer& timer() const { return sync()->collectTimer; }
    // Holds back a forced collect for its 2 s, so that forced collects made meanwhile add no
    // collect of their own.
    QTimer& forced() const { return sync()->forcedCollectTimer; }
};

// Lets JSON be written with single quotes inside C strings: every ' becomes ", so {'a': 1} gives
// {"a": 1}. Quotes inside values are swapped too.
QByteArray json(const char* text)
{
    return QByteArray(text).replace('\'', '"');
}

QString segmentText(const QString& mutation, const QString& type, const QString& variable)
{
    return QString::fromLatin1(SyncOperationText::Segment).arg(mutation, type, variable);
}

} // namespace

// The connector's cloud sync against the cloud stand-in on loopback.
class tst_LegacyCloudManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void collectPacing_data();
    void collectPacing();
    void collectTimerKeepsPhaseAndRuns();
    void operationTexts_data();
    void operationTexts();
    void registerThing_data();
    void registerThing();
    void writeThings();
    void writeReplies_data();
    void writeReplies();
    void readWithoutDeviceDataSendsNothing();
    void configuration_data();
    void configuration();
    void pushedConfigurationChanges();
    void pushedDeepNameIsSkipped();
    void pushedDeletion();
    void transactionUpdate();
    void transactionUpdateWaitsForConnection();
    void transactionReportKeptUntilAnswered_data();
    void transactionReportKeptUntilAnswered();
    void olderReportFailingLateIsDropped();
    void goneThingIsForgotten_data();
    void goneThingIsForgotten();

private:
    Manager* connectedManager();

    std::unique_ptr<SignedInCloud> cloud;
    Manager* manager = nullptr;
};

void tst_LegacyCloudManager::initTestCase()
{
    SystemHelper::initConfigurationPath();
}

void tst_LegacyCloudManager::init()
{
    cloud = std::make_unique<SignedInCloud>();
    QVERIFY(cloud->start());
}

void tst_LegacyCloudManager::cleanup()
{
    const QStringList mismatches = cloud->standIn()->operationMismatches();
    QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join('\n')));
    delete manager;
    manager = nullptr;
    cloud.reset();
}

Manager* tst_LegacyCloudManager::connectedManager()
{
    // Stored in manager so that cleanup deletes it. A failed connection only warns, and the test's
    // own waits then fail.
    manager = new Manager(cloud->storage());
    if (!SignedInCloud::startAndConnect(manager, eventTimeout))
        qWarning("no connection to the stand-in");
    return manager;
}

void tst_LegacyCloudManager::collectPacing_data()
{
    QTest::addColumn<QString>("sequence"); // c: connected(), d: disconnected(), f: forceCollect()
    QTest::addColumn<int>("collects");
    QTest::addColumn<bool>("running");
    // A connection collects at once and starts the periodic timer, and a loss stops it. A forced
    // collect works even while disconnected and starts the timer, but a loss before it is due
    // cancels it. Forced collects made while one is pending add nothing, so cff and c with fifty f
    // each give two collects.
    QTest::newRow("nothing") << "" << 0 << false;
    QTest::newRow("connected") << "c" << 1 << true;
    QTest::newRow("connected twice") << "cc" << 2 << true;
    QTest::newRow("connected, lost") << "cd" << 1 << false;
    QTest::newRow("lost only") << "d" << 0 << false;
    QTest::newRow("lost and back") << "cdc" << 2 << true;
    QTest::newRow("forced while disconnected") << "f" << 1 << true;
    QTest::newRow("forced after a loss") << "cdf" << 2 << true;
    QTest::newRow("forced, then lost") << "fd" << 0 << false;
    QTest::newRow("forced twice while connected") << "cff" << 2 << true;
    // Every device's first read at a start.
    QTest::newRow("forced fifty times") << "c" + QString(50, 'f') << 2 << true;
}

void tst_LegacyCloudManager::collectPacing()
{
    QFETCH(QString, sequence);
    QFETCH(int, collects);
    QFETCH(bool, running);
    // With a null storage and no connection, connected() and disconnected() are called by hand to
    // step the manager.
    manager = new Manager(nullptr);
    QSignalSpy spy(manager, &LegacyCloudManager::collect);
    QVERIFY(!manager->timer().isActive());
    for (const QChar step : sequence) {
        if (step == 'c')
            manager->connected();
        else if (step == 'd')
            manager->disconnected();
        else
            manager->forceCollect();
    }
    // Waits until the forced timer has stopped, so that a pending forced collect is counted too.
    QTRY_VERIFY_WITH_TIMEOUT(!manager->forced().isActive(), eventTimeout);
    QCOMPARE(spy.count(), collects);
    QCOMPARE(manager->timer().isActive(), running);
    // Neither connections nor forced collects change the interval or make the timer single-shot.
    QCOMPARE(manager->timer().interval(), 600000);
    QVERIFY(!manager->timer().isSingleShot());
}

void tst_LegacyCloudManager::collectTimerKeepsPhaseAndRuns()
{
    manager = new Manager(nullptr);
    // PreciseTimer keeps remainingTime exact enough for the ms comparisons below.
    manager->timer().setTimerType(Qt::PreciseTimer);
    manager->connected();
    // Waits until more than 50 ms of the interval have passed, so that a restart would show as a
    // larger remaining time.
    QTRY_VERIFY_WITH_TIMEOUT(manager->timer().remainingTime() < 600000 - 50, eventTimeout);
    const int remaining = manager->timer().remainingTime();
    // A second connected() keeps the running timer's phase: the remaining time does not go back
    // up.
    manager->connected();
    QVERIFY(manager->timer().remainingTime() <= remaining);
    QElapsedTimer sinceForced;
    sinceForced.start();
    manager->forceCollect();
    QTRY_VERIFY_WITH_TIMEOUT(!manager->forced().isActive(), eventTimeout);
    // The forced collect comes at the end of its 2 s, not much later.
    QVERIFY2(sinceForced.elapsed() <= 2000 + timerLateMs,
             qPrintable(QStringLiteral("collected %1 ms after it was forced").arg(sinceForced.elapsed())));
    // Restarted by the forced collect: no more of the interval is gone than since it was asked
    // for, however slowly this ran (1 ms for the rounding of both clocks).
    const int left = manager->timer().remainingTime();
    // For example, with 2010 ms since forceCollect, at least 600000 − 2010 − 1 = 597989 ms must be
    // left.
    QVERIFY2(left >= 600000 - sinceForced.elapsed() - 1, qPrintable(QString::number(left)));
    delete manager;

    // A 20 ms interval gives four periodic collects quickly. After disconnected, none comes in 100
    // ms, which is five intervals.
    manager = new Manager(nullptr, 20);
    QSignalSpy spy(manager, &LegacyCloudManager::collect);
    manager->connected();
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 4, eventTimeout);
    manager->disconnected();
    const int count = spy.count();
    QTest::qWait(100);
    QCOMPARE(spy.count(), count);
}

void tst_LegacyCloudManager::operationTexts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("remark");
    // Each remark is a piece of one operation's text with its exact blanks, as the row names point
    // out, and both copies must hold it.
    QTest::newRow("register") << "register" << SyncOperationText::Register
                              << "{ registerThing(input: {model: $ref";
    QTest::newRow("two blanks after the first brace of deleteThing")
        << "deleteThing" << SyncOperationText::DeleteThing << "!) {  onDeleteThing(";
    QTest::newRow("two blanks before request_values")
        << "configurationChange" << SyncOperationText::ConfigurationChange
        << " transaction_id  request_values {";
    QTest::newRow("two blanks before request_status:")
        << "transactionUpdate" << SyncOperationText::TransactionUpdate
        << "thingId : $cloudid,  request_status: ";
    QTest::newRow("trailing blank of transactionUpdate")
        << "transactionUpdate" << SyncOperationText::TransactionUpdate << "{ name value } } } ";
    QTest::newRow("two blanks before the input's closing brace")
        << "segment" << SyncOperationText::Segment << "ts_mod_latest: $ts_mod_latest  } )";
    QTest::newRow("trailing blank of the segment writes")
        << "segment" << SyncOperationText::Segment << "{ ts_mod_latest } } ";
    QTest::newRow("meta") << "meta" << SyncOperationText::Meta << "params : $meta }) }";
    QTest::newRow("getConfig") << "getConfig" << SyncOperationText::GetConfig
                               << "{ getConfig(id: $cloudid) }";
}

void tst_LegacyCloudManager::operationTexts()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, remark);
    // The stand-in's copy was typed apart from ours: both must carry the remark and agree.
    const QString copy = CloudOperations::text(name);
    QVERIFY2(copy.contains(remark), qPrintable(copy));
    QVERIFY2(text.contains(remark), qPrintable(text));
    QCOMPARE(text, copy);
    // A remark ending in "} " must be the text's last characters, trailing blank included.
    if (remark.endsWith(QLatin1String("} ")))
        QVERIFY(text.endsWith(remark));
    // No operation text holds a run of three or more blanks.
    QVERIFY(!text.contains(QLatin1String("   ")));
}

void tst_LegacyCloudManager::registerThing_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("id"); // empty: nothing registered
    // The info modification time expected in registered; NoTime when the answer does not give it.
    QTest::addColumn<quint64>("infoTime");
    // A 200 answer with an id registers. With an empty id, a 500 status or no connection, nothing
    // is registered.
    QTest::newRow("id and times")
        << true << 200
        << json(
               "{'data': {'registerThing': {'id': 'thing-1', 'ts_settings_mod': '1', 'ts_messages_mod': '2', "
               "'ts_info_mod': '1700000000123', 'ts_properties_mod': '4', 'ts_maintenance_mod': '5', "
               "'ts_dashboard_mod': '6'}}}")
        << "thing-1" << quint64(1700000000123);
    QTest::newRow("times missing") << true << 200 << json("{'data': {'registerThing': {'id': 'thing-1'}}}")
                                   << "thing-1" << DeviceDataModSet::NoTime;
    QTest::newRow("empty id") << true << 200 << json("{'data': {'registerThing': {'id': ''}}}") << QString()
                              << quint64(0);
    QTest::newRow("500") << true << 500 << json("{'data': {'registerThing': {'id': 'thing-1'}}}") << QString()
                         << quint64(0);
    QTest::newRow("disconnected") << false << 200 << json("{'data': {'registerThing': {'id': 'thing-1'}}}")
                                  << QString() << quint64(0);
}

void tst_LegacyCloudManager::registerThing()
{
    QFETCH(bool, connected);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, id);
    QFETCH(quint64, infoTime);
    CloudStandIn* standIn = cloud->standIn();
    // The answer is set before the manager connects, so it is in place for the register mutation.
    standIn->setGraphqlAnswer("mutation register", status, body);
    connectedManager();
    QVERIFY(manager->isConnected());
    if (!connected) {
        // Refusing realtime connections and dropping the current one leaves the manager
        // disconnected before it is asked to register.
        standIn->setFault(CloudStandIn::Realtime, CloudStandIn::Fault::Refuse);
        standIn->resetRealtime();
        QVERIFY(SignedInCloud::waitConnected(manager, false, eventTimeout));
    }
    QSignalSpy registered(manager, &LegacyCloudManager::registered);
    LogCapture log("orx.LegacyCloudManager");
    int completions = 0;
    const QString uuid = QUuid::createUuid().toString();
    // The serial number holds a blank and the name holds quotes; both must reach the variables
    // unchanged.
    manager->registerThing(uuid, "SN 1", "REF-7", "Hollex \"7\"", [&completions]() { ++completions; });

    // While disconnected, nothing is sent, warned or registered within 300 ms.
    if (!connected) {
        QTest::qWait(300);
        QVERIFY(cloud->operations().isEmpty());
        QVERIFY(log.warnings().isEmpty());
        QCOMPARE(registered.count(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(cloud->operations().size(), 1, eventTimeout);
    const auto sent = cloud->operations().first();
    QCOMPARE(sent.query, CloudOperations::text("register"));
    COMPARE_TREE(sent.variables,
                 (QVariantMap{{"serialnum", "SN 1"}, {"ref", "REF-7"}, {"ref_name", "Hollex \"7\""}}));
    if (id.isEmpty()) {
        // An empty id or status 500 gives one warning that starts with the status, and the
        // completion callback is not called.
        QTRY_COMPARE_WITH_TIMEOUT(log.warnings().size(), 1, eventTimeout);
        QVERIFY2(log.warnings().first().startsWith(
                     QStringLiteral("thing.register response is invalid status code: %1 data: ").arg(status)),
                 qPrintable(log.warnings().first()));
        QCOMPARE(registered.count(), 0);
        QCOMPARE(completions, 0);
        return;
    }
    // registered carries the given uuid, the thing id from the answer and the modification times,
    // and the completion runs once.
    QTRY_COMPARE_WITH_TIMEOUT(registered.count(), 1, eventTimeout);
    QCOMPARE(registered.first().at(0).toString(), uuid);
    QCOMPARE(registered.first().at(1).toString(), id);
    const auto times = registered.first().at(2).value<DeviceDataModSet>();
    QCOMPARE(times.info(), infoTime);
    QCOMPARE(completions, 1);
    QVERIFY(log.warnings().isEmpty());
}

void tst_LegacyCloudManager::writeThings()
{
    CloudStandIn* standIn = cloud->standIn();
    const QString thing = standIn->addThing(SignedInCloud::org(), "SN1", "REF-1");
    // Every segment write is answered with this time, which each written signal then carries.
    standIn->setWriteAnswerTime("1700000000999");
    connectedManager();
    // The read's time goes out as ts_mod_latest with every segment write.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(1700000000500, Qt::UTC);
    // B and grp have no ts-mod-value and are skipped with a warning each; message 8 has only an
    // id.
    const QVariantMap tree = treeFromJson(
        "{'deviceData': {'children': {"
        " 'properties': {'children': {"
        "   'PCB_SN': {'value': 'P1', 'ts-mod-value': '11'},"
        "   'B': {'value': 3},"
        "   'list': {'value': [1, 'two'], 'ts-mod-value': '12'}}},"
        " 'parameters': {'children': {'g': {'children': {"
        "   'x': {'value': 2.5, 'ts-mod-value': '13'},"
        "   'on': {'value': true, 'ts-mod-value': '14'}}}}},"
        " 'info': {'children': {'sn': {'value': 'S', 'ts-mod-value': '15'}}},"
        " 'settings': {'children': {'grp': {'children': {}, 'type': 'GroupDeviceData', 'value': 1}}},"
        " 'messages': {'value': ["
        "   {'message': {'id': 7, 'level': 'Error', 'msg': 'hot', 'code': 'E1', 'tAdd': 100,"
        "     'confirmable': 'true', 'modifierTimestamp': 101, 'insertTimestamp': 100}},"
        "   {'message': {'id': 8}}]}"
        "}}}");
    QSignalSpy written(manager, &LegacyCloudManager::written);
    LogCapture log("orx.LegacyCloudManager");
    manager->writeThings({DeviceRead(time, {{thing, tree}})});

    // Four segments hold values to send: info, parameters, properties and messages. Dashboard,
    // maintenance and settings send nothing.
    QTRY_COMPARE_WITH_TIMEOUT(written.count(), 4, eventTimeout);
    // Sent in segment order; the info lines are written as each one goes out. Skipped leaves are
    // named by their own key.
    const QStringList lines{QStringLiteral("Device: \"%1\"").arg(thing),
                            "    dashboard: ()",
                            "    info: (\"info.sn\")",
                            "    maintenance: ()",
                            "    parameters: (\"parameters.g.on\", \"parameters.g.x\")",
                            "B has empty ts mod value, will be skipped and not sent to cloud",
                            "    properties: (\"properties.PCB_SN\", \"properties.list\")",
                            "grp has empty ts mod value, will be skipped and not sent to cloud",
                            "    settings: ()"};
    QCOMPARE(log.messages().mid(0, lines.size()), lines);
    QCOMPARE(log.warnings().size(), 2);
    QCOMPARE(cloud->operations().size(), 4);
    // Each sent item is a name, a value and its ts-mod-value.
    const auto item = [](const QString& name, const QVariant& value, const QString& ts) {
        return QVariantMap{{"name", name}, {"value", value}, {"tsmodvalue", ts}};
    };
    const QMap<QString, QVariantList> expected{
        {"addInfo", {item("info.sn", "S", "15")}},
        {"addParameters", {item("parameters.g.on", "true", "14"), item("parameters.g.x", "2.5", "13")}},
        {"addProperties",
         {item("properties.PCB_SN", "P1", "11"), item("properties.list", QVariantList{1, "two"}, "12")}},
    };
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const auto sent = cloud->operations("mutation " + it.key());
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().query, CloudOperations::segment(it.key(), "ValueInput", "parameters"));
        QCOMPARE(sent.first().query, segmentText(it.key(), "ValueInput", "parameters"));
        COMPARE_TREE(sent.first().variables, (QVariantMap{{"thingid", thing},
                                                          {"parameters", it.value()},
                                                          {"ts_mod_latest", "1700000000500"}}));
    }
    const auto messages = cloud->operations("mutation addMessages");
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.first().query,
             CloudOperations::segment("addMessages", "ThingMessageInput", "messages"));
    // Message fields are renamed: tAdd becomes ts_add, modifierTimestamp ts_mod and
    // insertTimestamp ts_created, and the text 'true' becomes a bool. An absent field goes out as
    // an empty string, and confirmable as false.
    const QVariantMap first{{"id", "7"},       {"level", "Error"},   {"msg", "hot"}, {"code", "E1"},
                            {"ts_add", "100"}, {"ts_conf", ""},      {"ts_rem", ""}, {"confirmable", true},
                            {"ts_mod", "101"}, {"ts_created", "100"}};
    const QVariantMap second{{"id", "8"},    {"level", ""},     {"msg", ""},    {"code", ""},
                             {"ts_add", ""}, {"ts_conf", ""},   {"ts_rem", ""}, {"confirmable", false},
                             {"ts_mod", ""}, {"ts_created", ""}};
    COMPARE_TREE(messages.first().variables, (QVariantMap{{"thingid", thing},
                                                          {"messages", QVariantList{first, second}},
                                                          {"ts_mod_latest", "1700000000500"}}));

    // There is one written signal per segment; keying them by segment name makes their order
    // irrelevant.
    QMap<QString, qlonglong> times;
    for (const auto& signal : written) {
        QCOMPARE(signal.at(0).toString(), thing);
        times.insert(signal.at(1).toString(), signal.at(2).toLongLong());
    }
    const qlonglong answered = 1700000000999;
    QCOMPARE(
        times,
        (QMap<QString, qlonglong>{
            {"info", answered}, {"parameters", answered}, {"properties", answered}, {"messages", answered}}));
    const auto stored = standIn->thing(thing).segments;
    QCOMPARE(stored.keys(), QStringList({"info", "messages", "parameters", "properties"}));
    QCOMPARE(stored.value("messages").keys(), QStringList({"7", "8"}));
    QCOMPARE(stored.value("properties").value("properties.list").value("value").toArray(),
             QJsonArray({1, "two"}));
    for (const auto& write : standIn->segmentWrites())
        QCOMPARE(write.tsModLatest, QStringLiteral("1700000000500"));
}

void tst_LegacyCloudManager::writeReplies_data()
{
    QTest::addColumn<int>("status"); // 0: the stand-in's own answer
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qlonglong>("time"); // 0: nothing written; -1: the current time
    QTest::addColumn<QString>("warning");
    QTest::addColumn<qint64>("bodySize"); // the answer to a body of that size, handed over directly
    QTest::newRow("stand-in's time") << 0 << QByteArray() << qlonglong(1700000000077) << QString()
                                     << qint64(0);
    // Refused though far below the cloud's limit: not written, sent again with the next collect.
    QTest::newRow("413 for a small body")
        << 0 << QByteArray() << qlonglong(0)
        << "thing.write response is invalid status code: 413 data: {\"message\":\"Request entity too large\"}"
        << qint64(0);
    // 10000001 bytes, one more than 10,000,000, counts as over 10 MB. The warning is logged, and
    // written still comes with the current time.
    QTest::newRow("413 over 10 MB")
        << 413 << QByteArray() << qlonglong(-1)
        << "thing.write response is status code: 413 data payload is to long greater than 10 mb, "
           "update time will be set to the current time"
        << qint64(10000001);
    // A 200 answer without a write result, like a 500, only warns, and nothing is written.
    QTest::newRow("empty data") << 200 << json("{'data': {}}") << qlonglong(0)
                                << "thing.write response is invalid status code: 200 data: {\"data\":{}}"
                                << qint64(0);
    QTest::newRow("500")
        << 500 << json("{'message': 'Internal'}") << qlonglong(0)
        << "thing.write response is invalid status code: 500 data: {\"message\":\"Internal\"}" << qint64(0);
}

void tst_LegacyCloudManager::writeReplies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(qlonglong, time);
    QFETCH(QString, warning);
    QFETCH(qint64, bodySize);
    CloudStandIn* standIn = cloud->standIn();
    const QString thing = standIn->addThing(SignedInCloud::org(), "SN2", "REF-2");
    if (bodySize > 0) {
        // Sending more than 10 MB through the stand-in would not show more.
        manager = new Manager(nullptr);
        QSignalSpy written(manager, &LegacyCloudManager::written);
        LogCapture log("orx.LegacyCloudManager");
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        manager->sync()->onWriteResponse(status, {}, thing, "info", "addInfo", bodySize);
        QCOMPARE(log.warnings(), QStringList{warning});
        QCOMPARE(written.count(), 1);
        QCOMPARE(written.first().at(1).toString(), QStringLiteral("info"));
        const qlonglong got = written.first().at(2).toLongLong();
        // The time written must lie between the start and the end of the call.
        QVERIFY(got >= before && got <= QDateTime::currentMSecsSinceEpoch());
        return;
    }
    // Chooses one of three setups: a set status and body, a set answer time, or a 16-byte payload
    // limit that refuses the write with 413.
    if (status != 0)
        standIn->setGraphqlAnswer("mutation addInfo", status, body);
    else if (time > 0)
        standIn->setWriteAnswerTime(QString::number(time));
    else
        standIn->setPayloadLimit(16);
    connectedManager();
    QSignalSpy written(manager, &LegacyCloudManager::written);
    LogCapture log("orx.LegacyCloudManager");
    manager->writeThings(
        {DeviceRead(QDateTime::currentDateTimeUtc(),
                    {{thing, treeFromJson("{'deviceData': {'children': {'info': {'children': "
                                          "{'sn': {'value': 'S', 'ts-mod-value': '1'}}}}}}")}})});
    if (warning.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(written.count(), 1, eventTimeout);
        QVERIFY(log.warnings().isEmpty());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(log.warnings(), QStringList{warning}, eventTimeout);
    }
    // A short wait lets a late written signal be counted too.
    QTest::qWait(50);
    QCOMPARE(written.count(), time == 0 ? 0 : 1);
    if (status == 0) {
        QCOMPARE(standIn->segmentWrites().size(), 1);
        QCOMPARE(standIn->segmentWrites().first().status, time > 0 ? 200 : 413);
    }
    if (time == 0)
        return;
    QCOMPARE(written.first().at(0).toString(), thing);
    QCOMPARE(written.first().at(1).toString(), QStringLiteral("info"));
    QCOMPARE(written.first().at(2).toLongLong(), time);
}

void tst_LegacyCloudManager::readWithoutDeviceDataSendsNothing()
{
    connectedManager();
    LogCapture log("orx.LegacyCloudManager");
    // A tree without deviceData still logs the device and each of its six segments as empty, and
    // sends nothing.
    manager->writeThings(
        {DeviceRead(QDateTime::currentDateTimeUtc(), {{"thing-3", QVariantMap{{"other", 1}}}})});
    QTest::qWait(200);
    QVERIFY(cloud->operations().isEmpty());
    QCOMPARE(log.messages(),
             QStringList({"Device: \"thing-3\"", "    dashboard: ()", "    info: ()", "    maintenance: ()",
                          "    parameters: ()", "    properties: ()", "    settings: ()"}));
}

void tst_LegacyCloudManager::configuration_data()
{
    QTest::addColumn<QString>("operation"); // meta or getConfig
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("config"); // null: no configChanged
    QTest::addColumn<QString>("warning");
    // The intervals tree as compact JSON text, which is sent as the meta string of the answer.
    const QByteArray intervals =
        QJsonDocument::fromVariant(treeFromJson("{'deviceData': {'children': {'properties': {'children': {"
                                                "'PCB_SN': {'config': {'interval': 60}},"
                                                "'DEV_SN': {'config': {'interval': 120}}}}}}}"))
            .toJson(QJsonDocument::Compact);
    // getConfig's value is JSON text, parsed into the config map. The nested quotes are escaped so
    // that json() still yields valid JSON.
    QTest::newRow("getConfig object")
        << "getConfig" << 200 << json("{'data': {'getConfig': '{\\'deviceData\\': {\\'id\\': 1}}'}}")
        << "{'deviceData': {'id': 1}}" << QString();
    // A missing config, like a meta that is not an object, still emits configChanged, with an
    // empty map.
    QTest::newRow("getConfig missing") << "getConfig" << 200 << json("{'data': {}}") << "{}" << QString();
    QTest::newRow("meta not an object")
        << "meta" << 200 << json("{'data': {'meta': 'interval: 60'}}") << "{}" << QString();
    // PCB_SN and DEV_SN with different intervals, 60 and 120, emit the tree and also warn.
    QTest::newRow("meta intervals differ")
        << "meta" << 200
        << QJsonDocument(QJsonObject{{"data", QJsonObject{{"meta", QString::fromUtf8(intervals)}}}}).toJson()
        << QString::fromUtf8(intervals).replace('"', '\'')
        << "failed sanity check for thing-4:  PCB_SN and DEV_SN have different interval values! "
           "QVariant(qlonglong, "
           "60) QVariant(qlonglong, 120)";
    // Error statuses only warn, and configChanged is not emitted.
    QTest::newRow("getConfig 500")
        << "getConfig" << 500 << json("{'message': 'x'}") << QString()
        << "thing.config response is invalid status code: 500 data: {\"message\":\"x\"}";
    QTest::newRow("meta 403") << "meta" << 403 << json("{}") << QString()
                              << "thing.meta response is invalid status code: 403 data: {}";
}

void tst_LegacyCloudManager::configuration()
{
    QFETCH(QString, operation);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, config);
    QFETCH(QString, warning);
    const QString key = operation == "meta" ? "mutation meta" : "query getConfig";
    cloud->standIn()->setGraphqlAnswer(key, status, body.replace("\\'", "\\\""));
    connectedManager();
    QSignalSpy changed(manager, &LegacyCloudManager::configChanged);
    LogCapture log("orx.LegacyCloudManager");
    const QVariantMap meta =
        treeFromJson("{'deviceData': {'children': {'info': {'properties': {'unit': 'h'}}}}}");
    // onMetaChanged sends the meta mutation with the meta as compact JSON text; getConfig sends
    // the query with only the cloud id.
    if (operation == "meta")
        manager->onMetaChanged("thing-4", meta);
    else
        manager->getConfig("thing-4");

    QTRY_COMPARE_WITH_TIMEOUT(cloud->operations().size(), 1, eventTimeout);
    const auto sent = cloud->operations().first();
    if (operation == "meta") {
        QCOMPARE(sent.query, CloudOperations::text("meta"));
        COMPARE_TREE(
            sent.variables,
            (QVariantMap{
                {"cloudid", "thing-4"},
                {"meta", "{\"deviceData\":{\"children\":{\"info\":{\"properties\":{\"unit\":\"h\"}}}}}"}}));
    } else {
        QCOMPARE(sent.query, CloudOperations::text("getConfig"));
        COMPARE_TREE(sent.variables, (QVariantMap{{"cloudid", "thing-4"}}));
    }
    // A null config means that only the warning is expected; the short wait lets a late
    // configChanged show.
    if (config.isNull()) {
        QTRY_COMPARE_WITH_TIMEOUT(log.warnings(), QStringList{warning}, eventTimeout);
        QTest::qWait(50);
        QCOMPARE(changed.count(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, eventTimeout);
    QCOMPARE(changed.first().at(0).toString(), QStringLiteral("thing-4"));
    COMPARE_TREE(changed.first().at(1), treeFromJson(config.toUtf8().constData()));
    // Only the intervals row warns and still emits.
    QCOMPARE(log.warnings(), warning.isEmpty() ? QStringList() : QStringList{warning});
}

void tst_LegacyCloudManager::pushedConfigurationChanges()
{
    CloudStandIn* standIn = cloud->standIn();
    connectedManager();
    QSignalSpy transactions(manager, &LegacyCloudManager::newTransaction);
    LogCapture log("orx.LegacyCloudManager");
    manager->subscribeConfigurationChange("thing-5");
    QTRY_COMPARE_WITH_TIMEOUT(cloud->subscriptions("subscription configurationChange").size(), 1,
                              eventTimeout);
    const auto sent = cloud->subscriptions("subscription configurationChange").first();
    QCOMPARE(sent.query, CloudOperations::text("configurationChange"));
    COMPARE_TREE(sent.variables, (QVariantMap{{"cloudid", "thing-5"}}));

    // Each push here is expected to reach the one subscription and to return 1.
    const auto push = [standIn](const char* status, const QString& transaction, const char* values) {
        return standIn->pushConfigurationChange("thing-5", status, transaction,
                                                QJsonDocument::fromJson(json(values)).array());
    };
    // A CONFIRM_SUCCESS push makes no transaction; only the NEW_REQUEST below does.
    QCOMPARE(push("CONFIRM_SUCCESS", "tx0", "[{'name': 'a', 'value': 1}]"), 1);
    // tx1 holds a name with an empty segment, a setting and a message confirmation.
    QCOMPARE(
        push("NEW_REQUEST", "tx1",
             "[{'name': 'settings..limit', 'value': 4}, {'name': 'settings.wifiPassword', 'value': 'p4ss'},"
             "{'name': 'messages.confirm', 'value': '12'}]"),
        1);
    QTRY_COMPARE_WITH_TIMEOUT(transactions.count(), 1, eventTimeout);
    QCOMPARE(transactions.first().at(0).toString(), QStringLiteral("thing-5"));
    const QVariantMap tree = transactions.first().at(1).toMap();
    COMPARE_TREE(MappingHelper::getMap(tree, "deviceData.transaction"),
                 (QVariantMap{{"id", "tx1"}, {"state", "Pending"}}));
    COMPARE_TREE(
        MappingHelper::getMap(tree, "deviceData.children.settings.children.wifiPassword.transaction"),
        (QVariantMap{{"value", "p4ss"}, {"state", "Pending"}}));
    // messages.confirm becomes a message list whose one message has id 12 and tConf, the time of
    // the push in ms.
    const QVariantMap confirm = MappingHelper::getMap(tree, "deviceData.children.messages.transaction");
    const QVariantMap message = confirm.value("value").toList().value(0).toMap().value("message").toMap();
    QCOMPARE(message.value("id").toString(), QStringLiteral("12"));
    QVERIFY(qAbs(message.value("tConf").toString().toLongLong() - QDateTime::currentMSecsSinceEpoch()) <
            60000);
    // settings..limit was skipped with a warning that names it, so only wifiPassword is under
    // settings.
    QCOMPARE(MappingHelper::getMap(tree, "deviceData.children.settings.children").keys(),
             QStringList{"wifiPassword"});
    QCOMPARE(log.warnings().size(), 1);
    QVERIFY2(log.warnings().first().contains("settings..limit"), qPrintable(log.warnings().first()));

    // A message without usable values is logged without the password it carries.
    push("NEW_REQUEST", "tx2", "[{'name': 'settings.wifiPassword'}, {'name': 'x', 'value': null}]");
    QTRY_COMPARE_WITH_TIMEOUT(log.warnings().size(), 2, eventTimeout);
    QVERIFY2(log.warnings().last().startsWith("no correct values for writing "),
             qPrintable(log.warnings().last()));
    // A NEW_REQUEST without a transaction id only warns.
    push("NEW_REQUEST", QString(), "[{'name': 'x', 'value': 1}]");
    QTRY_COMPARE_WITH_TIMEOUT(log.warnings().size(), 3, eventTimeout);
    QCOMPARE(log.warnings().last(), QStringLiteral("transaction id is empty"));
    // Values that are absent altogether warn with a different text. None of the last three pushes
    // makes a transaction.
    standIn->pushConfigurationChange("thing-5", "NEW_REQUEST", "tx3", QJsonValue(QJsonValue::Undefined));
    QTRY_COMPARE_WITH_TIMEOUT(log.warnings().size(), 4, eventTimeout);
    QCOMPARE(log.warnings().last(), QStringLiteral("no values for writing"));
    QCOMPARE(transactions.count(), 1);
    // The password value appears in no log line.
    for (const QString& line : log.messages())
        QVERIFY2(!line.contains("p4ss"), qPrintable(line));
}

void tst_LegacyCloudManager::pushedDeepNameIsSkipped()
{
    connectedManager();
    QSignalSpy transactions(manager, &LegacyCloudManager::newTransaction);
    LogCapture log("orx.LegacyCloudManager");
    manager->subscribeConfigurationChange("thing-5");
    QTRY_COMPARE_WITH_TIMEOUT(cloud->subscriptions("subscription configurationChange").size(), 1,
                              eventTimeout);

    // Builds a dotted name of n segments; nameOf(3) gives s0.s1.s2.
    const auto nameOf = [](int segments) {
        QStringList parts;
        for (int i = 0; i < segments; ++i)
            parts.append(QStringLiteral("s%1").arg(i));
        return parts.join('.');
    };
    // A name of thousands of segments is skipped with a warning; one as deep as allowed is written.
    const QString deep = nameOf(32000);
    const QString allowed = nameOf(32);
    QCOMPARE(
        cloud->standIn()->pushConfigurationChange("thing-5", "NEW_REQUEST", "tx1",
                                                  QJsonArray{QJsonObject{{"name", deep}, {"value", 1}},
                                                             QJsonObject{{"name", allowed}, {"value", 2}}}),
        1);
    QTRY_COMPARE_WITH_TIMEOUT(transactions.count(), 1, eventTimeout);
    QCOMPARE(log.warnings().size(), 1);
    QVERIFY2(log.warnings().first().startsWith(
                 "skipped a value with more than 32 path segments in its name: s0.s1.s2."),
             qPrintable(log.warnings().first()));
    // The warning shows only the start of the long name and stays under 200 characters.
    QVERIFY(log.warnings().first().size() < 200);

    QString path = allowed;
    // Turns the dotted name into a tree path: s0.s1 becomes s0.children.s1.
    path.replace('.', ".children.");
    const QVariantMap children =
        transactions.first().at(1).toMap().value("deviceData").toMap().value("children").toMap();
    // Both names begin with s0, so s0 is the only top key. The value under it is the allowed
    // name's 2.
    QCOMPARE(children.keys(), QStringList{"s0"});
    COMPARE_TREE(MappingHelper::getMap(children, path + ".transaction"),
                 (QVariantMap{{"value", 2}, {"state", "Pending"}}));
}

void tst_LegacyCloudManager::pushedDeletion()
{
    CloudStandIn* standIn = cloud->standIn();
    const QString thing = standIn->addThing(SignedInCloud::org(), "SN6", "REF-6");
    connectedManager();
    QSignalSpy deleted(manager, &LegacyCloudManager::deleteDevice);
    LogCapture log("orx.LegacyCloudManager");
    // The deleteThing subscription starts on connection without being asked for, with the
    // organisation as its variable.
    QTRY_COMPARE_WITH_TIMEOUT(cloud->subscriptions("subscription deleteThing").size(), 1, eventTimeout);
    const auto sent = cloud->subscriptions("subscription deleteThing").first();
    QCOMPARE(sent.query, CloudOperations::text("deleteThing"));
    COMPARE_TREE(sent.variables, (QVariantMap{{"xlcorg", SignedInCloud::org()}}));

    // A push without the thing's id only warns, and the warning holds the payload.
    standIn->pushData("subscription deleteThing", {{"data", QJsonObject{{"onDeleteThing", QJsonObject{}}}}});
    // A real deletion emits deleteDevice with the thing id.
    QCOMPARE(standIn->pushDeletion(thing), 1);
    QTRY_COMPARE_WITH_TIMEOUT(deleted.count(), 1, eventTimeout);
    QCOMPARE(deleted.first().first().toString(), thing);
    QCOMPARE(log.warnings(), QStringList{"onDeleteThing invalid data:  {\"data\":{\"onDeleteThing\":{}}}"});
}

void tst_LegacyCloudManager::transactionUpdate()
{
    CloudStandIn* standIn = cloud->standIn();
    const QString thing = standIn->addThing(SignedInCloud::org(), "SN7", "REF-7");
    connectedManager();
    LogCapture log("orx.LegacyCloudManager");
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    manager->transactionUpdate(thing, "tx1", "CONFIRM_SUCCESS");
    QTRY_COMPARE_WITH_TIMEOUT(cloud->operations().size(), 1, eventTimeout);
    const auto sent = cloud->operations().first();
    QCOMPARE(sent.query, CloudOperations::text("transactionUpdate"));
    QVariantMap variables = sent.variables;
    // tsmod is the send time in ms; it is taken out and checked against the time of the call,
    // since its value cannot be known in advance.
    const qint64 tsmod = variables.take("tsmod").toString().toLongLong();
    QVERIFY(tsmod >= before && tsmod <= QDateTime::currentMSecsSinceEpoch());
    COMPARE_TREE(variables,
                 (QVariantMap{{"cloudid", thing},
                              {"transactionid", "tx1"},
                              {"state", "CONFIRM_SUCCESS"},
                              {"request_values",
                               QVariantList{QVariantMap{{"name", ""}, {"value", ""}, {"tsmodvalue", ""}}}}}));
    QTRY_COMPARE_WITH_TIMEOUT(log.messages().size(), 1, eventTimeout);
    // Success logs the transaction id in its QVariant form.
    QCOMPARE(log.messages().first(), QStringLiteral("transaction updated id:  QVariant(QString, \"tx1\")"));
    QCOMPARE(standIn->transactionReports().size(), 1);

    // Any other status is only logged.
    standIn->setGraphqlAnswer("mutation transactionUpdate", 401, json("{'errors': []}"));
    manager->transactionUpdate(thing, "tx1", "CONFIRM_ERROR");
    QTRY_COMPARE_WITH_TIMEOUT(
        log.warnings(),
        QStringList{"transaction update response is invalid status code: 401 data: {\"errors\":[]}"},
        eventTimeout);
}

void tst_LegacyCloudManager::transactionUpdateWaitsForConnection()
{
    CloudStandIn* standIn = cloud->standIn();
    const QString first = standIn->addThing(SignedInCloud::org(), "SN8", "REF-8");
    const QString second = standIn->addThing(SignedInCloud::org(), "SN9", "REF-9");
    connectedManager();
    QSignalSpy collects(manager, &LegacyCloudManager::collect);
    standIn->setFault(CloudStandIn::Realtime, CloudStandIn::Fault::Refuse);
    standIn->resetRealtime();
    QVERIFY(SignedInCloud::waitConnected(manager, false, eventTimeout));
    // Four reports are made while disconnected, and none is sent. Two of them share first and tx1,
    // and only the later one, CONFIRM_SUCCESS, goes out, so three reports arrive after
    // reconnection.
    manager->transactionUpdate(first, "tx1", "SEND_TO_DEVICE_OK");
    manager->transactionUpdate(first, "tx2", "SEND_TO_DEVICE_ERROR");
    manager->transactionUpdate(first, "tx1", "CONFIRM_SUCCESS");
    manager->transactionUpdate(second, "tx1", "CONFIRM_ERROR");
    QTest::qWait(200);
    QVERIFY(cloud->operations().isEmpty());

    standIn->setFault(CloudStandIn::Realtime, CloudStandIn::Fault::None);
    QVERIFY(SignedInCloud::waitConnected(manager, true, eventTimeout));
    QTRY_COMPARE_WITH_TIMEOUT(standIn->transactionReports().size(), 3, eventTimeout);
    QStringList reports;
    for (const auto& report : standIn->transactionReports())
        reports << QStringList{report.thingId, report.transactionId, report.state}.join(' ');
    // Parallel requests may arrive in any order.
    reports.sort();
    QStringList expected{first + " tx2 SEND_TO_DEVICE_ERROR", first + " tx1 CONFIRM_SUCCESS",
                         second + " tx1 CONFIRM_ERROR"};
    expected.sort();
    QCOMPARE(reports, expected);

    // Sent once: another loss and connection sends nothing more.
    const int before = collects.count();
    standIn->resetRealtime();
    // resetRealtime drops the connection. A new collect with the manager connected again shows
    // that the connection came back.
    QTRY_VERIFY_WITH_TIMEOUT(collects.count() > before && manager->isConnected(), eventTimeout);
    QTest::qWait(100);
    QCOMPARE(standIn->transactionReports().size(), 3);
}

void tst_LegacyCloudManager::transactionReportKeptUntilAnswered_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("failures");
    // 500 needs three retries and 413 one; either way the report is sent again until it is
    // answered.
    QTest::newRow("500 three times") << 500 << 3;
    QTest::newRow("413") << 413 << 1;
}

void tst_LegacyCloudManager::transactionReportKeptUntilAnswered()
{
    QFETCH(int, status);
    QFETCH(int, failures);
    CloudStandIn* standIn = cloud->standIn();
    const QString thing = standIn->addThing(SignedInCloud::org(), "SN10", "REF-10");
    connectedManager();
    // Short retry delays keep the whole test well below the default first delay.
    manager->setRetryDelays(50, 400);
    standIn->setGraphqlAnswer("mutation transactionUpdate", status, json("{'errors': [{'message': 'busy'}]}"),
                              failures);
    QElapsedTimer reported;
    reported.start();
    manager->transactionUpdate(thing, "tx1", "CONFIRM_SUCCESS");

    QTRY_COMPARE_WITH_TIMEOUT(standIn->transactionReports().size(), 1, eventTimeout);
    // Retried after the delays set (50, 100, 200 ms), well before the default first one.
    QVERIFY2(reported.elapsed() < CloudConfig::retryFirstMs / 2,
             qPrintable(QStringLiteral("answered after %1 ms").arg(reported.elapsed())));
    const auto report = standIn->transactionReports().first();
    QCOMPARE(report.thingId, thing);
    QCOMPARE(report.transactionId, QStringLiteral("tx1"));
    QCOMPARE(report.state, QStringLiteral("CONFIRM_SUCCESS"));
    const auto sent = cloud->operations("mutation transactionUpdate");
    // One send per failure plus the one that was answered, each with the same variables, tsmod
    // included.
    QCOMPARE(sent.size(), failures + 1);
    // Sent again as it was made.
    for (const auto& operation : sent)
        QCOMPARE(operation.variables, sent.first().variables);
    // Once the report is answered, 500 ms bring no further send.
    QTest::qWait(500);
    QCOMPARE(cloud->operations("mutation transactionUpdate").size(), failures + 1);
    QCOMPARE(standIn->transactionReports().size(), 1);
}

void tst_LegacyCloudManager::olderReportFailingLateIsDropped()
{
    CloudStandIn* standIn = cloud->standIn();
    const QString thing = standIn->addThing(SignedInCloud::org(), "SN12", "REF-12");
    connectedManager();
    manager->setRetryDelays(50, 400);
    standIn->setOperationFault("mutation transactionUpdate", CloudStandIn::Fault::BlackHole, 1);
    manager->transactionUpdate(thing, "tx1", "SEND_TO_DEVICE_OK");
    QTRY_COMPARE_WITH_TIMEOUT(cloud->operations("mutation transactionUpdate").size(), 1, eventTimeout);
    // A newer report for the same thing and transaction gets through while the older one is held.
    manager->transactionUpdate(thing, "tx1", "CONFIRM_SUCCESS");
    QTRY_COMPARE_WITH_TIMEOUT(standIn->transactionReports().size(), 1, eventTimeout);

    LogCapture log("orx.LegacyCloudManager");
    // The held report is then answered with 500. It warns once but is not retried, so there are
    // two sends in all and the reported state stays CONFIRM_SUCCESS.
    standIn->setGraphqlAnswer("mutation transactionUpdate", 500, json("{}"), 1);
    QCOMPARE(standIn->releaseHeld(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(log.warnings().size(), 1, eventTimeout);
    QTest::qWait(500);
    QCOMPARE(cloud->operations("mutation transactionUpdate").size(), 2);
    QCOMPARE(standIn->transactionReports().size(), 1);
    QCOMPARE(standIn->transactionReports().first().state, QStringLiteral("CONFIRM_SUCCESS"));
}

void tst_LegacyCloudManager::goneThingIsForgotten_data()
{
    QTest::addColumn<bool>("deleted"); // else the organisation changes
    QTest::newRow("thing deleted") << true;
    QTest::newRow("organisation changed") << false;
}

void tst_LegacyCloudManager::goneThingIsForgotten()
{
    QFETCH(bool, deleted);
    CloudStandIn* standIn = cloud->standIn();
    const QString thing = standIn->addThing(SignedInCloud::org(), "SN11", "REF-11");
    // Every request sent, and every answer that came back.
    LogCapture rest("orx.rest");
    // True once the rest log shows at least one request and as many responses as requests.
    const auto allAnswered = [&rest] {
        const QStringList lines = rest.messages();
        const int sent = lines.filter(QStringLiteral("Sent cloud request:")).size();
        return sent > 0 && sent == lines.filter(QStringLiteral("Received cloud response:")).size();
    };
    connectedManager();
    manager->setRetryDelays(50, 400);
    const QString changes = QStringLiteral("subscription configurationChange");
    const QString deletions = QStringLiteral("subscription deleteThing");
    manager->subscribeConfigurationChange(thing);
    QTRY_COMPARE_WITH_TIMEOUT(cloud->subscriptions(changes).size(), 1, eventTimeout);
    // A report and a meta that the cloud keeps refusing.
    standIn->setGraphqlAnswer("mutation transactionUpdate", 500, json("{}"));
    standIn->setGraphqlAnswer("mutation meta", 500, json("{}"));
    manager->transactionUpdate(thing, "tx1", "CONFIRM_SUCCESS");
    manager->onMetaChanged(thing, {{"deviceData", QVariantMap{{"id", "device"}}}});
    // At least one retry of each is seen before the thing goes.
    QTRY_VERIFY_WITH_TIMEOUT(cloud->operations("mutation transactionUpdate").size() >= 2 &&
                                 cloud->operations("mutation meta").size() >= 2,
                             eventTimeout);

    if (deleted) {
        QSignalSpy gone(manager, &LegacyCloudManager::deleteDevice);
        QCOMPARE(standIn->pushDeletion(thing), 1);
        QTRY_COMPARE_WITH_TIMEOUT(gone.count(), 1, eventTimeout);
        // Stopped at once.
        QTRY_VERIFY_WITH_TIMEOUT(standIn->realtimeSubscriptions().size() == 1, eventTimeout);
        QCOMPARE(standIn->realtimeSubscriptions().first().operation, deletions);
    } else {
        QSignalSpy established(manager, &CloudManager::establishedConnection);
        standIn->setRorg("org-2");
        manager->requestToken(manager->refreshToken().text());
        QTRY_VERIFY_WITH_TIMEOUT(!established.isEmpty(), eventTimeout);
        QCOMPARE(established.last().first().toBool(), true);
    }
    // The answers still on their way come back, and are dropped.
    QTRY_VERIFY_WITH_TIMEOUT(allAnswered(), eventTimeout);
    const int reports = cloud->operations("mutation transactionUpdate").size();
    const int metas = cloud->operations("mutation meta").size();
    const int starts = cloud->subscriptions(changes).size();
    standIn->setGraphqlAnswer("mutation transactionUpdate", 500, {}, 0);
    standIn->setGraphqlAnswer("mutation meta", 500, {}, 0);

    // Nothing of the thing is sent again, also after a reconnection.
    const int deletionStarts = cloud->subscriptions(deletions).size();
    // Forces a reconnection, which is complete once a new deleteThing subscription has started.
    standIn->resetRealtime();
    QTRY_VERIFY_WITH_TIMEOUT(
        cloud->subscriptions(deletions).size() > deletionStarts && manager->isConnected(), eventTimeout);
    QTest::qWait(500);
    QCOMPARE(cloud->subscriptions(changes).size(), starts);
    QCOMPARE(cloud->operations("mutation transactionUpdate").size(), reports);
    QCOMPARE(cloud->operations("mutation meta").size(), metas);
    QVERIFY(standIn->transactionReports().isEmpty());
}

QTEST_GUILESS_MAIN(tst_LegacyCloudManager)
#include "tst_legacycloudmanager.moc"
