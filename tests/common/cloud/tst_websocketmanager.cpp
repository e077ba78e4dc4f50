/*
 * Tests how WebSocketManager combines the connected and disconnected signals of several
 * AbstractWebSocketApi objects and passes connect, disconnect and ping on to them. FakeApi only
 * counts those three calls, and the test emits its signals directly to play the network side.
 * sequences runs each row's space-separated events in order, then compares the signals the manager
 * emitted and every fake's call counts with the table. lookupAddsNothing checks that looking up an
 * unknown name returns null and adds no entry that would stop the manager from reporting
 * connected.
 */
#include <QtTest>

#include "cloud/abstractwebsocketapi.h"
#include "cloud/websocketmanager.h"

namespace {
class FakeApi : public AbstractWebSocketApi
{
public:
    // sequences reads these counters as one digit each, so each must stay below ten for the
    // comparison to mean anything.
    int connects = 0;
    int disconnects = 0;
    int pings = 0;

    void connect() override { ++connects; }
    void disconnect() override { ++disconnects; }
    void ping() override { ++pings; }
};
} // namespace

// The websocket manager's combined state over a table of event sequences.
class TestWebSocketManager : public QObject
{
    Q_OBJECT
private slots:
    void sequences_data();
    void sequences();
    void lookupAddsNothing();
};

void TestWebSocketManager::sequences_data()
{
    // Events: "a+" / "a-" API a reports connected / disconnected; "connect", "disconnect", "ping"
    // call the manager. Emitted: "C" / "D". Calls: per API "<connects><disconnects><pings>".
    QTest::addColumn<QStringList>("apis");
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("emitted");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("no API") << QStringList() << "connect disconnect ping"
                            << "" << QStringList();
    QTest::newRow("one API") << QStringList{"a"} << "a+ a-"
                             << "C D" << QStringList{"000"};
    QTest::newRow("a second loss reports again") << QStringList{"a"} << "a+ a- a-"
                                                 << "C D D" << QStringList{"000"};
    // The rows show that the manager emits connected only when every API is connected, and
    // disconnected on any other change. Here a+ with b unconnected gives D twice, b+ gives C, and
    // b- gives D.
    QTest::newRow("two, one connected") << QStringList{"a", "b"} << "a+ a+ b+ b-"
                                        << "D D C D" << QStringList{"000", "000"};
    // connect() calls connect on each API that is not connected, again on every call: twice on b
    // and never on a.
    QTest::newRow("connect only the unconnected") << QStringList{"a", "b"} << "a+ connect connect"
                                                  << "D" << QStringList{"000", "200"};
    QTest::newRow("ping while not connected") << QStringList{"a"} << "ping"
                                              << "" << QStringList{"000"};
    QTest::newRow("ping the connected") << QStringList{"a", "b"} << "b+ ping"
                                        << "D" << QStringList{"000", "001"};
    // disconnect() reaches every API whatever its state, and it emits nothing itself here.
    QTest::newRow("disconnect reaches every API") << QStringList{"a", "b"} << "a+ disconnect"
                                                  << "D" << QStringList{"010", "010"};
}

void TestWebSocketManager::sequences()
{
    QFETCH(QStringList, apis);
    QFETCH(QString, events);
    QFETCH(QString, emitted);
    QFETCH(QStringList, calls);
    WebSocketManager manager;
    // Keyed by name, so an event such as "a+" can find its fake after chopped(1) strips the sign.
    std::map<QString, std::unique_ptr<FakeApi>> fakes;
    for (const QString& name : apis) {
        fakes[name] = std::make_unique<FakeApi>();
        manager.addApi(name, fakes[name].get());
    }
    QStringList signals_;
    connect(&manager, &WebSocketManager::connected, this, [&]() { signals_.append("C"); });
    connect(&manager, &WebSocketManager::disconnected, this, [&]() { signals_.append("D"); });
    const QStringList steps = events.split(' ', Qt::SkipEmptyParts);
    // Any step that is not a manager call and does not end in '+' is treated as a disconnect
    // report.
    for (const QString& step : steps) {
        if (step == "connect")
            manager.connect();
        else if (step == "disconnect")
            manager.disconnect();
        else if (step == "ping")
            manager.ping();
        else if (step.endsWith('+'))
            emit fakes[step.chopped(1)]->connected();
        else
            emit fakes[step.chopped(1)]->disconnected();
    }
    QCOMPARE(signals_.join(' '), emitted);
    for (int i = 0; i < apis.size(); ++i) {
        const FakeApi* fake = fakes[apis.at(i)].get();
        // For example, connects 2, disconnects 0 and pings 0 give "200".
        QCOMPARE(QString("%1%2%3").arg(fake->connects).arg(fake->disconnects).arg(fake->pings), calls.at(i));
    }
}

void TestWebSocketManager::lookupAddsNothing()
{
    WebSocketManager manager;
    FakeApi api;
    manager.addApi("/appsync-url", &api);
    // api() returns the registered pointer for a known name and null for an unknown one.
    QCOMPARE(manager.api("/appsync-url"), &api);
    QCOMPARE(manager.api("/missing"), nullptr);
    QSignalSpy connected(&manager, &WebSocketManager::connected);
    emit api.connected();
    QCOMPARE(connected.count(), 1); // the missing name holds no entry that is not connected
}

QTEST_GUILESS_MAIN(TestWebSocketManager)
#include "tst_websocketmanager.moc"
