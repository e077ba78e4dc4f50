/*
 * Runs the connector's main object against a real registry and store, and runs whole-application
 * scenarios in child processes of this same executable. initTestCase builds a fixture that the
 * HTTP tests reuse: a started store, a registry holding one device with cloud id C1, and an HTTP
 * server on a free loopback port. Before each request a test switches the registry the handler
 * answers from by setting m_served, and null stands for a registry not yet made. The notifier
 * tests call the parser and the state-message builder directly. childMain runs the
 * whole-application scenarios, and the parent judges each child only by its exit code and the last
 * line it printed.
 */
#include <memory>

#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtTest>

#include "childprocess.h"
#include "childreport.h"
#include "device/device.h"
#include "device/devicedatamodset.h"
#include "device/devicedataschema.h"
#include "device/devicemanager.h"
#include "device/devicemanagerworker.h"
#include "device/mappinghelper.h"
#include "enets/devicecreator.h"
#include "helpers/systemhelper.h"
#include "localsocket/cloudmessages.h"
#include "localsocket/localserver.h"
#include "http/qhttpserver.h"
#include "legacycloudmanager.h"
#include "legacycloudmanager_p.h"
#include "orxlink.h"
#include "orxlink_p.h"
#include "storage/unqlitestorage.h"
#include "treefixtures.h"

// The connector's main object in-process: its HTTP interface over a real registry, the notifier
// messages, and (in child processes) what it hands its managers.
namespace {
// Bound of the waits on chains through the store, registry and device threads: they end with the
// event, so it is long enough for a stalled machine.
constexpr int eventTimeout = 60000;

// Child: builds the main object with the store and managers but no HTTP server, and prints the
// collect interval its cloud manager got.
// "stop-while-making": the main object goes while a discovered device is being made.
// "early-message": a sign-out reaches the socket before the store is started; prints the line
// its handling logged.
int childMain(int argc, char** argv, const QString& scenario)
{
    // An unknown scenario exits with 2. The codes 3 to 9 below each mark the step that failed, so
    // a failing child's exit code shows where it stopped.
    if (scenario != QLatin1String("collect-interval") && scenario != QLatin1String("stop-while-making") &&
        scenario != QLatin1String("early-message"))
        return 2;
    // Set before the application object is built, as initTestCase does before it opens its own
    // store.
    SystemHelper::initConfigurationPath();
    Orxlink app(argc, argv);
    // The private object is found as a child of the application. Without it nothing below can be
    // driven, hence exit 3.
    auto* priv = app.findChild<OrxlinkPrivate*>();
    if (!priv)
        return 3;
    // The sign-out is sent before priv->init(), so it arrives while the store and managers do not
    // exist yet.
    if (scenario == QLatin1String("early-message")) {
        LogCapture log("orxlink");
        // Sent as soon as the socket listens.
        if (!QTest::qWaitFor(
                [] {
                    // write fails until a server named Orxlink listens, so the wait keeps retrying
                    // it. The message is the base URL plus /cloud/signout, a path
                    // parseNotifierMessage classes as a sign-out.
                    return LocalServer::write(QStringLiteral("Orxlink"),
                                              QByteArray(CloudMessages::baseUrl) + "/cloud/signout", 1000);
                },
                60000))
            return 7;
        // A kept count of 1 shows the message was received and held with its sender instead of
        // being dropped, since init has not run.
        if (!QTest::qWaitFor([&app] { return app.localServer()->keptCount() == 1; }, 60000))
            return 8;
        // Only now are the store and managers started. The held message is expected to be handled
        // after that.
        priv->init();
        // Filters the log afresh on each call, because the capture keeps growing while the wait
        // spins the event loop.
        const auto handled = [&log] {
            return log.messages().filter(QStringLiteral("sign-out from user"));
        };
        if (!QTest::qWaitFor([&handled] { return !handled().isEmpty(); }, 60000))
            return 9;
        // The parent compares this line with "sign-out from user" followed by its own uid.
        std::printf("%s\n", qPrintable(handled().first()));
        std::fflush(stdout);
        return 0;
    }
    priv->init();
    // The cloud manager shows up as a child once init has made the managers. Until then neither
    // remaining scenario has anything to act on.
    if (!QTest::qWaitFor([&app] { return app.findChild<LegacyCloudManager*>() != nullptr; }, eventTimeout))
        return 4;
    if (scenario == QLatin1String("stop-while-making")) {
        // A discovery answer is handed straight to the handler, with no network involved. It
        // starts making a device for SN-33.
        EnetsInformation info;
        info.hardwareAddress = QStringLiteral("02:4f:52:00:00:33");
        info.ipAddress = QStringLiteral("127.0.0.9");
        info.sn = info.name = info.ref = QStringLiteral("SN-33");
        priv->handleDiscoveredInformation(info);
        // A DeviceCreator child shows that making is under way. Returning here ends main and
        // destroys app while the creation still runs, which the parent then times.
        if (!QTest::qWaitFor([priv] { return priv->findChild<DeviceCreator*>() != nullptr; }, eventTimeout))
            return 6;
        std::printf("stopping\n");
        std::fflush(stdout);
        return 0;
    }
    auto* cloud = app.findChild<LegacyCloudManagerPrivate*>();
    if (!cloud)
        return 5;
    // The parent expects 540000 when ORXCOLLECTTIMEOUT is unset or unusable, and otherwise the
    // value it set.
    std::printf("interval %d\n", cloud->collectTimer.interval());
    std::fflush(stdout);
    return 0;
}

// The flag is taken by reference, so a callback that sets it during the event-loop wait is seen.
// Returns false after eventTimeout.
bool waitFor(const bool& flag)
{
    return QTest::qWaitFor([&flag] { return flag; }, eventTimeout);
}

// Parsed pieces of one raw HTTP answer. status stays 0 when nothing could be read.
struct HttpReply
{
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// The server runs in this thread: the client waits through the event loop.
HttpReply get(quint16 port, const QByteArray& target)
{
    HttpReply reply;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // "Connection: close" makes the server close after its answer, so the socket reaching
    // UnconnectedState marks the end of the reply.
    socket.write("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    QByteArray data;
    // Data is collected as it arrives during the wait, because the socket may be gone before the
    // wait returns.
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { data += socket.readAll(); });
    // A timeout only warns. The reply is then built from whatever arrived, and the caller's
    // comparisons fail.
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, eventTimeout))
        qWarning("no reply");
    data += socket.readAll();
    const int split = data.indexOf("\r\n\r\n");
    // The headers are lower-cased so the checks can use lower-case names whatever casing the
    // server sends.
    reply.head = data.left(split).toLower();
    reply.body = data.mid(split + 4);
    // The status is the three characters after "HTTP/1.1 ". For example, "HTTP/1.1 404 Not Found"
    // yields 404.
    reply.status = data.mid(9, 3).toInt();
    return reply;
}

// Node types by name for createDeviceDataTree: settings, wifi and info are group nodes, and
// WifiPassword and count are value nodes.
QVariantMap nodeClasses()
{
    const QStringList group{QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")};
    const QStringList value{QStringLiteral("DeviceData"), QStringLiteral("ValueDeviceData")};
    return {{"settings", group}, {"wifi", group}, {"WifiPassword", value}, {"info", group}, {"count", value}};
}
} // namespace

class TestOrxlink : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void httpInterface_data();
    void httpInterface();
    void wholeTreeMasksPasswords();
    void silentRegistryAnswersUnavailable();
    void clientGoneBeforeAnswer();
    void notifierMessages_data();
    void notifierMessages();
    void stateReportIsFullyEncoded();
    void stopWhileADeviceIsMade();
    void messageBeforeTheStoreIsHandled();
    void collectIntervalReachesCloudManager_data();
    void collectIntervalReachesCloudManager();

private:
    // The store and registry are owned here and released in reverse order in cleanupTestCase,
    // since the registry is built on the store.
    std::unique_ptr<UnqliteStorage> m_store;
    std::unique_ptr<DeviceManager> m_registry;
    QHttpServer m_server;
    DeviceManager* m_served = nullptr; // what the handler sees
    // Counts the handler's entries, so clientGoneBeforeAnswer knows a request reached the handler
    // before it drops the socket.
    int m_handled = 0;
};

void TestOrxlink::initTestCase()
{
    SystemHelper::initConfigurationPath();
    m_store = std::make_unique<UnqliteStorage>(QStringLiteral("Orxlink"));
    QSignalSpy storeReady(m_store.get(), &StorageProvider::initialized);
    // The store must report initialized before the registry is built on it.
    m_store->start();
    QVERIFY(storeReady.wait(eventTimeout));
    m_registry = std::make_unique<DeviceManager>(nullptr, m_store.get());
    QSignalSpy registryReady(m_registry.get(), &DeviceManager::initialized);
    m_registry->start();
    QVERIFY(registryReady.wait(eventTimeout));

    // One device with cloud id "C1", serial number "SN1", a number and a Wi-Fi password.
    auto* device = new Device(QUuid::createUuid());
    // The callbacks are tied to this local context, so any that fire after the function returns
    // are dropped along with the local done flag.
    QObject context;
    bool done = false;
    connect(device, &Device::initialized, &context, [&done] { done = true; });
    device->start();
    QVERIFY(waitFor(done));
    // Underscores separate path levels: these keys name info.count and settings.wifi.WifiPassword.
    const QStringList keys{"info_count", "settings_wifi_WifiPassword"};
    done = false;
    // The meta tree merges the initial tree, the Enets data and meta nodes for the two keys, so
    // both leaves exist before values are written.
    device->writeMeta(
        MappingHelper::mergeMaps(MappingHelper::mergeMaps(DeviceCreator::createInitialTree(),
                                                          DeviceCreator::createEnetsData(device)),
                                 DeviceDataSchema::createDeviceDataTree("meta", keys, nodeClasses(), {})),
        &context, [&done] { done = true; });
    QVERIFY(waitFor(done));
    EnetsInformation info;
    info.sn = "SN1";
    done = false;
    // Writes SN1 into the device, which the "one value" row reads back as info.sn.
    DeviceCreator::updateDevice(device, info, [&done] { done = true; });
    QVERIFY(waitFor(done));
    done = false;
    // Writes the number 42 and a Wi-Fi password. The password text must never appear in a reply,
    // which wholeTreeMasksPasswords checks.
    device->writeValues(
        DeviceDataSchema::createDeviceDataTree(
            "value", keys, nodeClasses(),
            {{"count", QVariantMap{{"value", 42}}}, {"WifiPassword", QVariantMap{{"value", "hunter2"}}}}),
        &context, [&done] { done = true; });
    QVERIFY(waitFor(done));
    done = false;
    // C1 is the cloud id every HTTP query here names.
    device->setCloudConfig(
        &context, [&done] { done = true; }, QStringLiteral("C1"), DeviceDataModSet());
    QVERIFY(waitFor(done));
    m_registry->addDevice(device);

    QVERIFY(
        m_server.listen(QHostAddress::LocalHost, 0, [this](QHttpRequest* request, QHttpResponse* response) {
            ++m_handled;
            OrxlinkPrivate::answerHttpRequest(m_served, request, response);
        }));
}

void TestOrxlink::cleanupTestCase()
{
    // The server stops first so no request can reach a registry that is being destroyed.
    m_server.stopListening();
    m_registry.reset();
    m_store.reset();
}

void TestOrxlink::httpInterface_data()
{
    QTest::addColumn<bool>("withRegistry");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // compact JSON; empty for none

    // With no registry at all the answer is 404, the same as for an unknown cloud id.
    QTest::newRow("registry not created yet") << false << QByteArray("/?cloudid=C1") << 404 << QByteArray();
    QTest::newRow("one value") << true << QByteArray("/?cloudid=C1&value=info.sn") << 200
                               << QByteArray(R"({"info.sn":"SN1"})");
    // Through the value query a number comes back as the text "42". The whole tree keeps it a JSON
    // number, as wholeTreeMasksPasswords shows.
    QTest::newRow("number as text") << true << QByteArray("/?cloudid=C1&value=info.count") << 200
                                    << QByteArray(R"({"info.count":"42"})");
    // A path the device lacks still gets 200, with an empty string for that item.
    QTest::newRow("missing path") << true << QByteArray("/?cloudid=C1&value=info.none") << 200
                                  << QByteArray(R"({"info.none":""})");
    QTest::newRow("password masked") << true << QByteArray("/?cloudid=C1&value=settings.wifi.WifiPassword")
                                     << 200 << QByteArray(R"({"settings.wifi.WifiPassword":"***"})");
    // Only the first cloudid item is used: "nope" gives 404 even though C1 follows it.
    QTest::newRow("first cloud id counts")
        << true << QByteArray("/?cloudid=nope&cloudid=C1") << 404 << QByteArray();
    QTest::newRow("unknown cloud id") << true << QByteArray("/?cloudid=nope") << 404 << QByteArray();
    // The path is /devices rather than the root, so the query is not looked at and the answer is
    // 404.
    QTest::newRow("neither item") << true << QByteArray("/devices?value=info.sn") << 404 << QByteArray();
}

void TestOrxlink::httpInterface()
{
    QFETCH(bool, withRegistry);
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    m_served = withRegistry ? m_registry.get() : nullptr;

    const HttpReply reply = get(m_server.serverPort(), target);
    QCOMPARE(reply.status, status);
    // Every answer, 404s included, must carry no-cache.
    QVERIFY2(reply.head.contains("\r\ncache-control: no-cache"), reply.head.constData());
    if (body.isEmpty()) {
        QCOMPARE(reply.body, QByteArray());
        return;
    }
    QVERIFY(reply.head.contains("\r\ncontent-type: application/json"));
    // The body is indented JSON. It is compared after re-encoding it compactly, so layout does not
    // matter beyond this check.
    QVERIFY(reply.body.contains("\n    \"")); // indented
    QCOMPARE(QJsonDocument::fromJson(reply.body).toJson(QJsonDocument::Compact), body);
}

void TestOrxlink::silentRegistryAnswersUnavailable()
{
    // A registry with no store. Its one device is never started, so any search over it stalls
    // until the deadline.
    DeviceManager registry(nullptr, nullptr);
    QSignalSpy ready(&registry, &DeviceManager::initialized);
    registry.start();
    QVERIFY(ready.wait(eventTimeout));
    // Far below the 30 s default: the answer is bounded at half of that.
    registry.setTaskDeadline(300);
    // A device that was never started never answers the search.
    QSignalSpy added(&registry, &DeviceManager::deviceAdded);
    registry.addDevice(new Device(QUuid::createUuid()));
    QVERIFY(added.wait(eventTimeout));

    m_served = &registry;
    QElapsedTimer clock;
    clock.start();
    const HttpReply reply = get(m_server.serverPort(), "/?cloudid=C1");
    const qint64 answeredMs = clock.elapsed();
    m_served = nullptr;
    QCOMPARE(reply.status, 503);
    // The 503 must come in under half of the default deadline, which shows that the 300 ms
    // deadline set here bounds the wait.
    QVERIFY2(answeredMs < DeviceManagerWorker::defaultTaskDeadlineMs / 2,
             qPrintable(QStringLiteral("answered after %1 ms").arg(answeredMs)));
    QVERIFY2(reply.head.contains("\r\ncache-control: no-cache"), reply.head.constData());
}

void TestOrxlink::wholeTreeMasksPasswords()
{
    m_served = m_registry.get();
    const HttpReply reply = get(m_server.serverPort(), "/?cloudid=C1");
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.head.contains("\r\ncontent-type: application/json"));
    const QJsonObject tree = QJsonDocument::fromJson(reply.body).object();
    // Walks the nested children objects down the path and returns the value of the last node.
    const auto leaf = [&tree](const QStringList& path) {
        QJsonObject node = tree.value("deviceData").toObject().value("children").toObject();
        for (int i = 0; i + 1 < path.size(); ++i)
            node = node.value(path.at(i)).toObject().value("children").toObject();
        return node.value(path.last()).toObject().value("value");
    };
    QCOMPARE(leaf({"info", "sn"}), QJsonValue("SN1"));
    QCOMPARE(leaf({"info", "count"}), QJsonValue(42)); // a JSON number
    QCOMPARE(leaf({"settings", "wifi", "WifiPassword"}), QJsonValue("***"));
    QVERIFY(!reply.body.contains("hunter2"));
}

void TestOrxlink::clientGoneBeforeAnswer()
{
    m_served = m_registry.get();
    // Even rounds ask for one value and odd rounds ask for the whole tree. Each socket is aborted
    // as soon as the handler has run, before the answer can be sent.
    for (int i = 0; i < 20; ++i) {
        const int before = m_handled;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_server.serverPort());
        socket.write(i % 2 ? "GET /?cloudid=C1 HTTP/1.1\r\nHost: x\r\n\r\n"
                           : "GET /?cloudid=C1&value=info.sn HTTP/1.1\r\nHost: x\r\n\r\n");
        QVERIFY(QTest::qWaitFor([&] { return m_handled > before; }, eventTimeout));
        socket.abort();
    }
    QTest::qWait(300); // the answers of the registry and the device arrive and are dropped
    // After the dropped answers the server still answers a normal request.
    QCOMPARE(get(m_server.serverPort(), "/?cloudid=C1&value=info.sn").status, 200);
}

void TestOrxlink::notifierMessages_data()
{
    using Request = OrxlinkPrivate::NotifierRequest;
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("token");

    const QByteArray base("orx://orvex.local");
    QTest::newRow("login") << base + "/cloud/login?refresh_token=abc" << int(Request::Login) << "abc";
    QTest::newRow("first of two tokens")
        << base + "/cloud/login?refresh_token=one&refresh_token=two" << int(Request::Login) << "one";
    // "+" stays a literal plus here rather than being decoded as a space, and "/" and "=" are kept
    // as well.
    QTest::newRow("token with plus, slash and equals")
        << base + "/cloud/login?refresh_token=R+/x9+a/b==" << int(Request::Login) << "R+/x9+a/b==";
    QTest::newRow("empty token") << base + "/cloud/login?refresh_token=" << int(Request::Login) << "";
    QTest::newRow("no token item") << base + "/cloud/login?user=x" << int(Request::None) << "";
    QTest::newRow("no query") << base + "/cloud/login" << int(Request::None) << "";
    QTest::newRow("state") << base + "/cloud/state" << int(Request::State) << "";
    // The path match is case-sensitive.
    QTest::newRow("state in capitals") << base + "/CLOUD/STATE" << int(Request::None) << "";
    QTest::newRow("state between segments") << base + "/a/cloud/state/b" << int(Request::State) << "";
    // When both paths appear, the login wins and takes its token.
    QTest::newRow("login and state") << base + "/cloud/state/cloud/login?refresh_token=t"
                                     << int(Request::Login) << "t";
    QTest::newRow("sign-out") << base + "/cloud/signout" << int(Request::SignOut) << "";
    QTest::newRow("scheme and host not checked")
        << QByteArray("http://elsewhere/cloud/state") << int(Request::State) << "";
    QTest::newRow("other path") << base + "/cloud/other" << int(Request::None) << "";
    // Bytes that do not form a URL give None rather than failing.
    QTest::newRow("not a URL") << QByteArray("\xff\xfe :// %") << int(Request::None) << "";
}

void TestOrxlink::notifierMessages()
{
    QFETCH(QByteArray, message);
    QFETCH(int, kind);
    QFETCH(QString, token);
    const OrxlinkPrivate::NotifierRequest request = OrxlinkPrivate::parseNotifierMessage(message);
    QCOMPARE(int(request.kind), kind);
    QCOMPARE(request.refreshToken, token);
}

void TestOrxlink::stateReportIsFullyEncoded()
{
    const QByteArray message =
        OrxlinkPrivate::cloudStateMessage("orx://orvex.local/cloud/state", true, false);
    // Braces and quotes must be percent-encoded. A raw one means the JSON went into the URL
    // unencoded.
    QVERIFY2(!message.contains('{') && !message.contains('"'), message.constData());
    // StrictMode rejects the URL if anything in it is left unencoded. The decoded response item
    // must then be the exact JSON.
    const QUrl url(QString::fromUtf8(message), QUrl::StrictMode);
    QCOMPARE(url.path(), QString("/cloud/state"));
    QCOMPARE(QUrlQuery(url).queryItemValue("response", QUrl::FullyDecoded),
             QString(R"({"Orxlink":{"isAuth":true,"isConnected":false}})"));
}

// The main object goes while the device is made, as at a stop, within the unit's stop budget.
void TestOrxlink::stopWhileADeviceIsMade()
{
    QProcess child;
    ChildReport report(child);
    // Re-runs this executable with --child, so childMain takes over in the new process.
    child.start(QCoreApplication::applicationFilePath(), {"--child", "stop-while-making"});
    // Its own waits for the start run out first.
    QByteArray out;
    QVERIFY(QTest::qWaitFor(
        [&] {
            out += report.readAllStandardOutput();
            return out.contains("stopping\n") || child.state() == QProcess::NotRunning;
        },
        150000));
    QVERIFY(out.contains("stopping\n"));
    // After printing "stopping" the child must exit within stopBudgetMs, cleanly and with code 0.
    QVERIFY2(child.waitForFinished(stopBudgetMs), "still running 30 s after the stop began");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

void TestOrxlink::messageBeforeTheStoreIsHandled()
{
    const ChildResult child =
        ChildProcess::run("early-message", {}, QProcessEnvironment::systemEnvironment(), 120000);
    // Only the last 3000 characters of stderr go into the failure message.
    QVERIFY2(child.exitCode == 0 && !child.crashed(), child.err.right(3000).constData());
    // Kept with its sender, and handled once the managers exist.
    QCOMPARE(child.out.trimmed().split('\n').last(), "sign-out from user " + QByteArray::number(::getuid()));
}

void TestOrxlink::collectIntervalReachesCloudManager_data()
{
    // A null QString means the variable is left unset. "0" and "abc" both fall back to the
    // default.
    QTest::addColumn<QString>("value"); // null: unset
    QTest::addColumn<int>("interval");
    QTest::newRow("unset") << QString() << 540000;
    QTest::newRow("not a number") << "abc" << 540000;
    QTest::newRow("zero") << "0" << 540000;
    QTest::newRow("set") << "1000" << 1000;
}

void TestOrxlink::collectIntervalReachesCloudManager()
{
    QFETCH(QString, value);
    QFETCH(int, interval);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The inherited value is removed first, so the "unset" row really runs without it.
    env.remove("ORXCOLLECTTIMEOUT");
    if (!value.isNull())
        env.insert("ORXCOLLECTTIMEOUT", value);
    const ChildResult child = ChildProcess::run("collect-interval", {}, env, 150000);
    QVERIFY2(child.exitCode == 0 && !child.crashed(), child.err.constData());
    QCOMPARE(child.out.trimmed().split('\n').last(), QByteArray("interval ") + QByteArray::number(interval));
    const bool warned = child.err.contains("ORXCOLLECTTIMEOUT is not a positive number");
    // A warning is expected only when a value was given and the default was still used, that is,
    // for "not a number" and "zero".
    QCOMPARE(warned, !value.isNull() && interval == 540000);
}

ORX_TEST_MAIN_WITH_CHILD(TestOrxlink, childMain)
#include "tst_orxlink.moc"
