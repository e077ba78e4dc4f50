/*
 * Drives MorvathModbusPropertyReader against a FakeModbusSlave on the loopback address, and checks
 * it through three things: the requests the slave records, the signals caught by QSignalSpy, and
 * the log lines captured by a message handler. Each test fills a slave with properties, starts it
 * and calls connect(). connect() builds the reader, attaches the spies before initialize() so no
 * emission is missed, and can drive the reader's schedule from an atomic test clock. Helpers build
 * the nested QVariantMap trees the reader takes and emits, and reduce the slave's record to
 * function-16 writes. init() and cleanup() reset the shared log for each test and check that no
 * password text reached it.
 */
#include <atomic>
#include <memory>

#include <QMutex>
#include <QtTest>

#include "eventwait.h"
#include "device/devicekeys.h"
#include "fakemodbusslave.h"
#include "modbus/morvathmodbuspropertyreader.h"
#include "modbus/updateschedule.h"
#include "receivewaits.h"
#include "simulateddevice.h"

// The property reader against a fake device on loopback: first connection, mutex, identity check,
// update cycle, writing with read-back, and how it ends.
class TestPropertyReader : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstConnectionReadsTheWholeList();
    void mutexAroundTheWalk_data();
    void mutexAroundTheWalk();
    void mutexReleasedAfterATimeOut();
    void refusedWalk_data();
    void refusedWalk();
    void reconnect_data();
    void reconnect();
    void updateIntervals_data();
    void updateIntervals();
    void changedIntervalIsFollowed();
    void refusedReadKeepsTheLastValue();
    void alarmPropertiesAreReadTogether();
    void writeAndConfirm();
    void refusedReadBackFails();
    void readBackByTheDevicesNames();
    void refusedWrites_data();
    void refusedWrites();
    void failedApplyFailsTheGroup();
    void writesEndAtATransportFailure();
    void stopClosesTheConnection();
    void endsPromptly_data();
    void endsPromptly();

private:
    // Holds a reader with its spies. Each spy is a QObject and cannot be copied, so each sits
    // behind a unique_ptr to let a Connection be returned and assigned. Members are destroyed in
    // reverse order, so every spy goes before the reader it watches.
    struct Connection
    {
        std::unique_ptr<MorvathModbusPropertyReader> reader;
        // Each emission of deviceStateChanged; states() turns it into a list of ints.
        std::unique_ptr<QSignalSpy> states;
        // propertiesFetched emissions: argument 0 is the meta tree, argument 1 the values tree.
        std::unique_ptr<QSignalSpy> fetched;
        // The updated(QVariantMap, bool) overload, chosen by qOverload: argument 0 is the tree of
        // what a pass read, argument 1 a flag the reconnect test expects true on the first pass.
        std::unique_ptr<QSignalSpy> updates;
        std::unique_ptr<QSignalSpy> configChanged;
    };
    // clock: the reader's schedule runs on it (milliseconds) instead of the system's clock. config:
    // the reader has it before it connects.
    Connection connect(FakeModbusSlave& slave, const QString& serial, const QVariantList& stored = {},
                       std::atomic<qint64>* clock = nullptr, const QVariantMap& config = {});
    // Connects to the slave holding a writable device; true once the reader fetched its list.
    bool connectWritable(FakeModbusSlave& slave, Connection& c);
    static QList<int> states(const QSignalSpy& spy);
    static QVariantMap properties(const QVariantMap& tree);

    static void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message);
    static int logSize();
    static QStringList logSince(int line);
    static bool logged(const QString& text);
    // Guards s_log, because the message handler is global and may be called from whichever thread
    // logs.
    static QMutex s_logLock;
    // Every message logged since init() cleared it, at any level the filter rules let through.
    static QStringList s_log;
};

QMutex TestPropertyReader::s_logLock;
QStringList TestPropertyReader::s_log;

namespace {
// Used both as the slave's DEV_SN/PCB_SN and as the serial the reader is told to expect.
const QString serial = QStringLiteral("ORX-4711");
const QString localHost = QStringLiteral("127.0.0.1");
// How long after a move of its clock the reader reads what became due: it wakes at least once
// a second, and then every pass pause while a read is near.
constexpr qint64 clockMoveBoundMs = 4000;
// The handler that was installed before captureLog; it receives only warnings and worse.
QtMessageHandler previousHandler = nullptr;

// Builds a text property; the meta defaults to the read-only "srrrr" the serial and version
// entries use.
FakeModbusSlave::Property text(const char* name, const QString& value, const char* meta = "srrrr")
{
    return {QString::fromLatin1(name), QString::fromLatin1(meta), QStringLiteral("text"), value};
}

// Builds a property of type "eep". writeAndConfirm expects read-back of the one added with
// keepsValue true ("Stuck") to fail.
FakeModbusSlave::Property number(const char* name, const char* meta, const QVariant& value,
                                 bool keepsValue = false)
{
    return {QString::fromLatin1(name), QString::fromLatin1(meta), QStringLiteral("eep"), value, keepsValue};
}

// A device with an iterator mutex, an apply group and properties of several letters.
void addWritableDevice(FakeModbusSlave& slave)
{
    // The Pump_Mode/Pump_Speed values and PUMP_Apply form the group that writeAndConfirm and
    // failedApplyFailsTheGroup rely on.
    slave.addProperty(10, number("Pump_Mode", "dwwww", 0));
    slave.addProperty(11, number("Pump_Speed", "dwwww", 0));
    slave.addProperty(12, number("PUMP_Apply", "dwwww", 0));
    // Meta "frrrr3.1" is the read-only case in refusedWrites.
    slave.addProperty(13, number("Flow", "frrrr3.1", 1.0f));
    slave.addProperty(14, number("Stuck", "dwwww", 3, true));
    slave.addProperty(15, number("Since", "Twwww", 0));
    slave.addProperty(16, number("Letter", "xwwww", 0));
    slave.addProperty(17, text("WiFi_Password", QStringLiteral("old-secret"), "swwww"));
    // Meta "u": writeAndConfirm accepts 4294967295 for it, and refusedWrites refuses 4294967296.
    slave.addProperty(18, number("Big", "uwwww", 0));
    // writeAndConfirm checks that number 40000 never shows up in the fetched list.
    slave.addProperty(40000, number("Beyond", "dwwww", 0));
    // The iterator mutex; its empty text value is what this device starts with.
    slave.addProperty(4002, text("MGM_ITER_Mutex", QString(), "dwwww"));
    slave.addProperty(5002, text("DEV_SN", serial));
    slave.addProperty(5003, text("PCB_SN", serial));
    slave.addProperty(5006, text("version", QStringLiteral("1.2")));
}

// Wraps each name/value pair as {transaction: {state, value}} under
// deviceData/children/properties/children, the same path properties() reads back out.
QVariantMap transaction(const QVariantMap& values, const QString& state)
{
    QVariantMap children;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        children.insert(it.key(),
                        QVariantMap{{"transaction", QVariantMap{{"state", state}, {"value", it.value()}}}});
    return {{"deviceData",
             QVariantMap{{"children", QVariantMap{{"properties", QVariantMap{{"children", children}}}}}}}};
}

// Builds a config tree of properties/children/<name>/config/interval, with no deviceData level,
// unlike transaction().
QVariantMap intervals(const QVariantMap& byName)
{
    QVariantMap children;
    for (auto it = byName.cbegin(); it != byName.cend(); ++it)
        children.insert(it.key(), QVariantMap{{"config", QVariantMap{{"interval", it.value()}}}});
    return {{"properties", QVariantMap{{"children", children}}}};
}

// Keeps only function code 16, the Modbus write-multiple-registers requests, in their recorded
// order.
QList<FakeModbusSlave::Request> writes(const QList<FakeModbusSlave::Request>& record)
{
    QList<FakeModbusSlave::Request> out;
    for (const FakeModbusSlave::Request& request : record) {
        if (request.functionCode == 16)
            out.append(request);
    }
    return out;
}

FakeModbusSlave::Request write16(quint16 address, const QVector<quint16>& values)
{
    // The register count is taken from the number of values, so write16(32, {65, 0}) means two
    // registers starting at 32.
    return {16, address, quint16(values.size()), values};
}
} // namespace

// Every message is stored, but only warnings and worse reach the previous handler. The enabled
// debug and info lines can be searched without flooding the test output.
void TestPropertyReader::captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker locker(&s_logLock);
        s_log.append(message);
    }
    // previousHandler must already be set, which initTestCase does before any test logs.
    if (type != QtDebugMsg && type != QtInfoMsg)
        previousHandler(type, context, message);
}

int TestPropertyReader::logSize()
{
    QMutexLocker locker(&s_logLock);
    return s_log.size();
}

// Pairs with logSize(): take the size before an action, then read only what was logged after it.
QStringList TestPropertyReader::logSince(int line)
{
    QMutexLocker locker(&s_logLock);
    return s_log.mid(line);
}

bool TestPropertyReader::logged(const QString& text)
{
    QMutexLocker locker(&s_logLock);
    // Substring match on any stored line, not equality.
    return !s_log.filter(text).isEmpty();
}

void TestPropertyReader::initTestCase()
{
    // Turns on debug and info for the orxlink categories, so the checks on log text, such as
    // "error write mutex", find lines that would otherwise be filtered out.
    QLoggingCategory::setFilterRules(QStringLiteral("orxlink.*.debug=true\norxlink.*.info=true"));
    previousHandler = qInstallMessageHandler(&TestPropertyReader::captureLog);
    // The reader takes its mutex timeout from this variable. endsPromptly raises it to 30000 for
    // its own run and sets 50 again at its end.
    qputenv("ORXMODBUSMUTEXTIMEOUT", "50");
}

void TestPropertyReader::init()
{
    // Only the refused row of mutexAroundTheWalk sets a retry count; clearing it here keeps that
    // value from leaking into later tests.
    qunsetenv("ORXMODBUSMUTEXRETRIES");
    QMutexLocker locker(&s_logLock);
    // Each test function starts with an empty log, so logged() and cleanup() see only its own
    // lines.
    s_log.clear();
}

void TestPropertyReader::cleanup()
{
    // No line of any level shows a password's value.
    QMutexLocker locker(&s_logLock);
    // "secret" matches the slave's initial "old-secret" and "hunter2" the value writeAndConfirm
    // writes. A line at any level that carries either fails the test that produced it.
    for (const QString& line : qAsConst(s_log))
        QVERIFY2(!line.contains("secret") && !line.contains("hunter2"), qPrintable(line));
}

TestPropertyReader::Connection TestPropertyReader::connect(FakeModbusSlave& slave, const QString& sn,
                                                           const QVariantList& stored,
                                                           std::atomic<qint64>* clock,
                                                           const QVariantMap& config)
{
    Connection c;
    // Left empty when no clock is given; the reader then keeps to its own clock.
    std::function<qint64()> monotonic;
    if (clock)
        monotonic = [clock] {
            return clock->load();
        };
    c.reader = std::make_unique<MorvathModbusPropertyReader>(stored, nullptr, monotonic);
    // Spies are attached before initialize(), since the first state change and fetch can be
    // emitted as soon as the reader starts.
    c.states = std::make_unique<QSignalSpy>(c.reader.get(), &MorvathModbusPropertyReader::deviceStateChanged);
    c.fetched = std::make_unique<QSignalSpy>(c.reader.get(), &MorvathModbusPropertyReader::propertiesFetched);
    c.updates = std::make_unique<QSignalSpy>(
        c.reader.get(), qOverload<const QVariantMap&, bool>(&MorvathModbusPropertyReader::updated));
    c.configChanged =
        std::make_unique<QSignalSpy>(c.reader.get(), &MorvathModbusPropertyReader::configChanged);
    // An empty map skips setConfig entirely, so tests without config see no configChanged from
    // here.
    if (!config.isEmpty())
        c.reader->setConfig(config);
    c.reader->initialize(sn, localHost, slave.port());
    return c;
}

bool TestPropertyReader::connectWritable(FakeModbusSlave& slave, Connection& c)
{
    addWritableDevice(slave);
    if (!slave.start())
        return false;
    c = connect(slave, serial);
    // False if the list is not fetched within eventTimeoutMs; the caller wraps this in QVERIFY.
    return QTest::qWaitFor([&c] { return c.fetched->size() == 1; }, eventTimeoutMs);
}

QList<int> TestPropertyReader::states(const QSignalSpy& spy)
{
    QList<int> out;
    for (const QList<QVariant>& arguments : spy)
        out.append(arguments.at(0).toInt());
    return out;
}

QVariantMap TestPropertyReader::properties(const QVariantMap& tree)
{
    // Each missing level gives an empty map, so a malformed tree yields an empty result instead of
    // a crash.
    return tree["deviceData"].toMap()["children"].toMap()["properties"].toMap()["children"].toMap();
}

void TestPropertyReader::firstConnectionReadsTheWholeList()
{
    FakeModbusSlave slave;
    addSimulatedDeviceProperties(slave, serial);
    QVERIFY(slave.start());
    Connection c = connect(slave, serial);
    QTRY_COMPARE_WITH_TIMEOUT(c.fetched->size(), 1, eventTimeoutMs);
    // Exactly two states, in order: a reconnect or error on a fresh device would add entries.
    QCOMPARE(states(*c.states), (QList<int>{Types::Connecting, Types::Connected}));

    const QVariantMap meta = properties(c.fetched->at(0).at(0).toMap());
    // The test expects 21 entries from the simulated device.
    QCOMPARE(meta.size(), 21);
    // Numbers arrive as doubles (5002.0), and each entry has type PropertyDeviceData with its
    // meta, number, type and value.
    QCOMPARE(meta["DEV_SN"].toMap(),
             (QVariantMap{
                 {"type", "PropertyDeviceData"},
                 {"properties",
                  QVariantMap{{"meta", "srrrr"}, {"number", 5002.0}, {"type", "text"}, {"value", serial}}}}));
    const QVariantMap pressure = meta["ComprPressure"].toMap()["properties"].toMap();
    QCOMPARE(pressure["value"], QVariant(5.0f));
    QCOMPARE(pressure["meta"], QVariant("frrrr3.1"));
    QCOMPARE(meta["Alarm_Msg"].toMap()["properties"].toMap()["type"], QVariant("handler"));
    // Argument 1 carries values in a flatter form: each name maps straight to a map with "value".
    const QVariantMap values = properties(c.fetched->at(0).at(1).toMap());
    QCOMPARE(values["Humidity"].toMap()["value"], QVariant(10));

    // "Alarm_Action" sits where a mutex would be: nothing is written there.
    for (const FakeModbusSlave::Request& request : writes(slave.requestRecord()))
        QVERIFY(request.address != 8004);
}

void TestPropertyReader::mutexAroundTheWalk_data()
{
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("walkFails");
    QTest::newRow("claimed") << false << false;
    QTest::newRow("claimed, the walk fails") << false << true;
    QTest::newRow("refused twice, then walked") << true << false;
}

void TestPropertyReader::mutexAroundTheWalk()
{
    QFETCH(bool, refused);
    QFETCH(bool, walkFails);
    FakeModbusSlave slave;
    addWritableDevice(slave);
    QVERIFY(slave.start());
    if (refused) {
        qputenv("ORXMODBUSMUTEXRETRIES", "2");
        slave.setRefusedWriteRegister(8004);
    }
    slave.setEndlessIterator(walkFails);
    Connection c = connect(slave, serial);
    QTRY_COMPARE_WITH_TIMEOUT(c.fetched->size(), 1, eventTimeoutMs);
    // Even when the walk fails, fetched is emitted once; only the last state tells success from
    // failure.
    QCOMPARE(states(*c.states).last(), int(walkFails ? Types::ConnectionError : Types::Connected));

    // The identity walk and the list walk each claim and release.
    const QList<FakeModbusSlave::Request> all = writes(slave.requestRecord());
    QList<FakeModbusSlave::Request> mutex;
    for (const FakeModbusSlave::Request& request : all) {
        if (request.address == 8004 || request.address == 8000 || request.address == 8002)
            mutex.append(request);
    }
    // Worked count: each walk sends its claims (nonzero to 8004), the 8002 write {0, 0}, the 8000
    // write and the release {0} to 8004. Claimed gives 2 × (1 + 3) = 8 writes; refused twice gives
    // 2 × (2 + 3) = 10.
    const int claims = refused ? 2 : 1;
    const int walks = 2;
    // The same count holds when the walk fails, so the release still goes out after an endless
    // iterator.
    QCOMPARE(mutex.size(), walks * (claims + 3));
    for (int walk = 0; walk < walks; ++walk) {
        const int first = walk * (claims + 3);
        for (int i = 0; i < claims; ++i) {
            QCOMPARE(mutex.at(first + i).address, quint16(8004));
            QCOMPARE(mutex.at(first + i).values.size(), 1);
            // The claim value is only required to be nonzero.
            QVERIFY(mutex.at(first + i).values.at(0) != 0);
        }
        QCOMPARE(mutex.at(first + claims), write16(8002, {0, 0}));
        QCOMPARE(mutex.at(first + claims + 1), write16(8000, {0xC275, 10}));
        QCOMPARE(mutex.at(first + claims + 2), write16(8004, {0}));
    }
}

void TestPropertyReader::mutexReleasedAfterATimeOut()
{
    FakeModbusSlave slave;
    addWritableDevice(slave);
    QVERIFY(slave.start());
    // The mutex's name, the claim, the iterator's reset and start, then its first read times out.
    slave.setFaults({FakeModbusSlave::NoFault, FakeModbusSlave::NoFault, FakeModbusSlave::NoFault,
                     FakeModbusSlave::NoFault, FakeModbusSlave::Silence});
    Connection c = connect(slave, serial);
    QTRY_VERIFY_WITH_TIMEOUT(states(*c.states).contains(Types::ConnectionError), eventTimeoutMs);
    // The connection is still up: the claim is released, or the next walk meets it.
    QTRY_VERIFY_WITH_TIMEOUT(writes(slave.requestRecord()).contains(write16(8004, {0})), eventTimeoutMs);
    const QList<FakeModbusSlave::Request> record = slave.requestRecord();
    // The request that went unanswered is a function-3 read of two registers at 8002, the fifth in
    // the record.
    QCOMPARE(record.at(4), (FakeModbusSlave::Request{3, 8002, 2, {}}));
    QCOMPARE(record.at(1).address, quint16(8004));
}

void TestPropertyReader::refusedWalk_data()
{
    QTest::addColumn<int>("refusedRegister");
    QTest::newRow("start refused") << 8000;
    QTest::newRow("reset refused") << 8002;
}

void TestPropertyReader::refusedWalk()
{
    QFETCH(int, refusedRegister);
    FakeModbusSlave slave;
    addWritableDevice(slave);
    QVERIFY(slave.start());
    // The rows name 8000 the start and 8002 the reset; refusing either stops the walk before it
    // lists anything.
    slave.setRefusedWriteRegister(refusedRegister);
    // Known serials at known numbers, another version: identified, then walked afresh.
    const QVariantList stored{
        QVariantMap{
            {"name", "DEV_SN"}, {"number", 5002.0}, {"meta", "srrrr"}, {"type", "text"}, {"value", serial}},
        QVariantMap{
            {"name", "PCB_SN"}, {"number", 5003.0}, {"meta", "srrrr"}, {"type", "text"}, {"value", serial}},
        QVariantMap{
            {"name", "version"}, {"number", 5006.0}, {"meta", "srrrr"}, {"type", "text"}, {"value", "0.9"}}};
    Connection c = connect(slave, serial, stored);
    QTRY_COMPARE_WITH_TIMEOUT(c.fetched->size(), 1, eventTimeoutMs);
    // Nothing was listed because the walk never started: a failed fetch, not an empty device.
    QCOMPARE(states(*c.states).last(), int(Types::ConnectionError));
    // The fetched meta tree is empty, yet the state is ConnectionError.
    QVERIFY(properties(c.fetched->at(0).at(0).toMap()).isEmpty());
    QMutexLocker locker(&s_logLock);
    // The log must not report a count of zero, which would read as a device with no properties.
    QVERIFY(s_log.filter("fetched 0 properties").isEmpty());
}

void TestPropertyReader::reconnect_data()
{
    QTest::addColumn<QString>("deviceSerial");
    QTest::addColumn<QString>("storedSerial");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("walked");
    QTest::newRow("unchanged version") << serial << serial << int(Types::Connected) << false;
    // The reader is always told to expect serial, so this row has the device answer with another
    // one.
    QTest::newRow("another serial") << QStringLiteral("ORX-9999") << serial << int(Types::ConnectionError)
                                    << false;
    // A stored serial of "SN_not_set" does not match the device, yet the row expects a fresh walk
    // and Connected, not an error.
    QTest::newRow("stored serial not set")
        << serial << QStringLiteral("SN_not_set") << int(Types::Connected) << true;
}

void TestPropertyReader::reconnect()
{
    QFETCH(QString, deviceSerial);
    QFETCH(QString, storedSerial);
    QFETCH(int, state);
    QFETCH(bool, walked);
    FakeModbusSlave slave;
    addSimulatedDeviceProperties(slave, deviceSerial);
    QVERIFY(slave.start());
    const QVariantList stored{
        QVariantMap{{"name", "DEV_SN"},
                    {"number", 5002.0},
                    {"meta", "srrrr"},
                    {"type", "text"},
                    {"value", storedSerial}},
        QVariantMap{{"name", "PCB_SN"},
                    {"number", 5003.0},
                    {"meta", "srrrr"},
                    {"type", "text"},
                    {"value", storedSerial}},
        QVariantMap{
            {"name", "version"}, {"number", 5006.0}, {"meta", "srrrr"}, {"type", "text"}, {"value", "0.0"}},
        QVariantMap{
            {"name", "Humidity"}, {"number", 1014.0}, {"meta", "prrrr3.0"}, {"type", "ram"}, {"value", 7}}};
    // Humidity is stored as 7, so a report of 7 below shows the stored list was used rather than a
    // new read.
    Connection c = connect(slave, serial, stored);
    // Waits for at least two states before looking at the last one, so Connecting alone cannot
    // satisfy the next check.
    QTRY_VERIFY_WITH_TIMEOUT(states(*c.states).size() >= 2, eventTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(states(*c.states).last(), state, eventTimeoutMs);
    bool iteratorUsed = false;
    for (const FakeModbusSlave::Request& request : slave.requestRecord())
        iteratorUsed = iteratorUsed || request.address == 8002 || request.address == 8000;
    QCOMPARE(iteratorUsed, walked);
    if (state == Types::Connected && !walked) {
        // The stored list is reported as it was; the first pass reads what has an interval, as a flush.
        QTRY_COMPARE_WITH_TIMEOUT(c.fetched->size(), 1, eventTimeoutMs);
        QCOMPARE(properties(c.fetched->at(0).at(1).toMap())["Humidity"].toMap()["value"], QVariant(7));
        QTRY_VERIFY_WITH_TIMEOUT(!c.updates->isEmpty(), eventTimeoutMs);
        QCOMPARE(c.updates->at(0).at(1).toBool(), true);
        // With no config given, "version" is the only name in that first update.
        QCOMPARE(properties(c.updates->at(0).at(0).toMap()).keys(), QStringList{"version"});
    }
}

void TestPropertyReader::updateIntervals_data()
{
    QTest::addColumn<QVariantMap>("config");
    QTest::addColumn<QString>("probe");
    // -1 marks a probe that has no interval of its own and so is never read again.
    QTest::addColumn<int>("interval"); // -1: never read again
    QTest::newRow("own interval") << QVariantMap{{"Humidity", 1000}} << "Humidity" << 1000;
    QTest::newRow("no interval") << QVariantMap{{"ComprPressure", 1000}} << "Humidity" << -1;
    // A configured 1000 ms for version does not replace its 25000 ms.
    QTest::newRow("version keeps its own") << QVariantMap{{"version", 1000}} << "version" << 25000;
    QTest::newRow("PCB_SN takes DEV_SN's") << QVariantMap{{"DEV_SN", 1000}} << "PCB_SN" << 1000;
    // With both set, PCB_SN uses the smaller of its own 60000 and DEV_SN's 1000.
    QTest::newRow("the shorter of the two")
        << QVariantMap{{"PCB_SN", 60000}, {"DEV_SN", 1000}} << "PCB_SN" << 1000;
}

void TestPropertyReader::updateIntervals()
{
    QFETCH(QVariantMap, config);
    QFETCH(QString, probe);
    QFETCH(int, interval);
    FakeModbusSlave slave;
    addSimulatedDeviceProperties(slave, serial);
    QVERIFY(slave.start());
    // A property read on every pass shows when a pass has run at the clock's time.
    const QString sentinel = QStringLiteral("Alarm_Sound");
    // An interval of 1 ms makes the sentinel due at every new clock value.
    config.insert(sentinel, 1);
    // The clock stands still unless the test moves it, so real time spent waiting never makes
    // anything due.
    std::atomic<qint64> clock{1000000};
    Connection c = connect(slave, serial, {}, &clock, intervals(config));
    // The same config is given before initialize and again here; the test expects one
    // configChanged across both calls.
    c.reader->setConfig(intervals(config));
    QTRY_COMPARE_WITH_TIMEOUT(c.fetched->size(), 1, eventTimeoutMs);
    QCOMPARE(c.configChanged->size(), 1);
    const qint64 start = clock;
    const auto readsOf = [&c](const QString& name) {
        int reads = 0;
        for (const QList<QVariant>& update : qAsConst(*c.updates)) {
            const QVariantMap read = properties(update.at(0).toMap());
            reads += read.contains(name) ? 1 : 0;
        }
        return reads;
    };
    // The sentinel is due once for each new time of the clock: a pass that reads it has read the
    // clock's new time.
    const auto passAt = [&](qint64 time) {
        clock = time;
        const int before = readsOf(sentinel);
        // True once a pass has read the sentinel after the move. That pass has seen the new time,
        // so the probe counts taken after it are final for that time.
        return QTest::qWaitFor([&] { return readsOf(sentinel) > before; }, eventTimeoutMs);
    };
    if (interval < 0) {
        QVERIFY(passAt(start + 100000));
        QCOMPARE(readsOf(probe), 0);
    } else {
        // Worked case, interval 1000: at start + 999 the probe is not yet due, and at start + 1000
        // + passPauseMs it has been read once.
        QVERIFY(passAt(start + interval - 1));
        QCOMPARE(readsOf(probe), 0);
        QVERIFY(passAt(start + interval + UpdateSchedule::passPauseMs));
        QCOMPARE(readsOf(probe), 1);
    }
    // Only what was read in a pass is reported.
    for (const QList<QVariant>& update : qAsConst(*c.updates)) {
        for (const QString& name : properties(update.at(0).toMap()).keys())
            QVERIFY2(config.contains(name) || name.endsWith("_SN") || name == "version", qPrintable(name));
    }
}

void TestPropertyReader::changedIntervalIsFollowed()
{
    FakeModbusSlave slave;
    addSimulatedDeviceProperties(slave, serial);
    QVERIFY(slave.start());
    std::atomic<qint64> clock{1000000};
    // Only ComprPressure has an interval (a minute), so after the fetch the reader has nothing due
    // soon.
    Connection c = connect(slave, serial, {}, &clock, intervals({{"ComprPressure", 60000}}));
    QTRY_COMPARE_WITH_TIMEOUT(c.fetched->size(), 1, eventTimeoutMs);
    const qint64 start = clock;
    const auto humidityReads = [&c] {
        int reads = 0;
        for (const QList<QVariant>& update : qAsConst(*c.updates))
            reads += properties(update.at(0).toMap()).contains("Humidity") ? 1 : 0;
        return reads;
    };
    // The reader, with nothing due for a minute, reads a property that has an interval now.
    c.reader->setConfig(intervals({{"ComprPressure", 60000}, {"Humidity", 200}}));
    // Humidity is read once without the clock moving: a new interval is due at once.
    QTRY_COMPARE_WITH_TIMEOUT(humidityReads(), 1, eventTimeoutMs);
    // Then once per interval of its clock, and not before.
    QTest::qWait(300);
    QCOMPARE(humidityReads(), 1);
    // Moving the clock by exactly the 200 ms interval makes the second read due.
    clock = start + 200;
    QTRY_COMPARE_WITH_TIMEOUT(humidityReads(), 2, eventTimeoutMs);
    // A longer interval holds from the next read on: taken before the clock moves.
    const int changes = c.configChanged->size();
    c.reader->setConfig(intervals({{"ComprPressure", 60000}, {"Humidity", 60000}}));
    QTRY_COMPARE_WITH_TIMEOUT(c.configChanged->size(), changes + 1, eventTimeoutMs);
    // At start + 400 the read fixed under the 200 ms interval is still due; the new 60000 ms count
    // starts from this read.
    clock = start + 400;
    QTRY_COMPARE_WITH_TIMEOUT(humidityReads(), 3, eventTimeoutMs);
    // One millisecond before start + 400 + 60000, so nothing may be read even after a full maximum
    // sleep.
    clock = start + 60399;
    QTest::qWait(UpdateSchedule::maxSleepMs + 500);
    QCOMPARE(humidityReads(), 3);
    // Asleep for at most a second, the reader has looked at its clock meanwhile and keeps
    // looking: the read follows the clock's move in a pass's time, where a sleep ten times too
    // long would leave it for more than 8 s.
    QElapsedTimer sinceMove;
    sinceMove.start();
    clock = start + 60400;
    QTRY_COMPARE_WITH_TIMEOUT(humidityReads(), 4, eventTimeoutMs);
    const qint64 elapsed = sinceMove.elapsed();
    QVERIFY2(elapsed < clockMoveBoundMs,
             qPrintable(QStringLiteral("read %1 ms after the clock moved").arg(elapsed)));
}

void TestPropertyReader::refusedReadKeepsTheLastValue()
{
    FakeModbusSlave slave;
    addSimulatedDeviceProperties(slave, serial);
    QVERIFY(slave.start());
    Connection c = connect(slave, serial);
    // A 50 ms interval on the reader's own clock, so Humidity is read again and again.
    c.reader->setConfig(intervals({{"Humidity", 50}}));
    QTRY_COMPARE_WITH_TIMEOUT(c.fetched->size(), 1, eventTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!c.updates->isEmpty(), eventTimeoutMs);
    c.updates->clear();
    slave.setFaults(
        {FakeModbusSlave::ExceptionReply, FakeModbusSlave::NoFault, FakeModbusSlave::ExceptionReply});
    // The refusals were read, and the read between them still reported.
    QTRY_COMPARE_WITH_TIMEOUT(slave.pendingFaultCount(), 0, eventTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!c.updates->isEmpty(), eventTimeoutMs);
    for (const QList<QVariant>& update : qAsConst(*c.updates))
        QCOMPARE(properties(update.at(0).toMap())["Humidity"].toMap()["value"], QVariant(10));
    QCOMPARE(states(*c.states).last(), int(Types::Connected));
}

void TestPropertyReader::alarmPropertiesAreReadTogether()
{
    FakeModbusSlave slave;
    addSimulatedDeviceProperties(slave, serial);
    QVERIFY(slave.start());
    Connection c = connect(slave, serial);
    // Only Alarm is due soon; Alarm_Msg waits a minute, and Alarm_Action and Alarm_Signature have
    // no interval.
    c.reader->setConfig(intervals({{"Alarm", 100}, {"Alarm_Msg", 60000}}));
    QTRY_COMPARE_WITH_TIMEOUT(c.fetched->size(), 1, eventTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!c.updates->isEmpty(), eventTimeoutMs);
    const QVariantMap read = properties(c.updates->last().at(0).toMap());
    // All four names appear in the same update, in QVariantMap key order.
    QCOMPARE(read.keys(), (QStringList{"Alarm", "Alarm_Action", "Alarm_Msg", "Alarm_Signature"}));
}

void TestPropertyReader::writeAndConfirm()
{
    FakeModbusSlave slave;
    Connection c;
    QVERIFY(connectWritable(slave, c));
    QSignalSpy written(c.reader.get(), &MorvathModbusPropertyReader::propertiesWritten);
    QSignalSpy reports(c.reader.get(), &MorvathModbusPropertyReader::transactionReportAvailable);
    // The device holds a property at number 40000, but the fetched list leaves it out.
    QVERIFY(!properties(c.fetched->at(0).at(0).toMap()).contains("Beyond"));

    slave.clearRequestRecord();
    const QVariantMap values{{"Pump_Speed", "300"},   {"Pump_Mode", "2"}, {"Stuck", "5"},
                             {"Since", "1700000000"}, {"Letter", "A"},    {"WiFi_Password", "hunter2"},
                             {"Big", "4294967295"}};
    c.reader->writeTransaction(transaction(values, TransactionStateText::Pending));
    QTRY_COMPARE_WITH_TIMEOUT(written.size(), 1, eventTimeoutMs);
    // PUMP_Apply is reported written though it was not asked for: writing Pump_Mode or Pump_Speed
    // brings in the group's apply property.
    QCOMPARE(written.at(0).at(0).toMap(), (QVariantMap{{"Big", true},
                                                       {"Letter", true},
                                                       {"PUMP_Apply", true},
                                                       {"Pump_Mode", true},
                                                       {"Pump_Speed", true},
                                                       {"Since", true},
                                                       {"Stuck", true},
                                                       {"WiFi_Password", true}}));
    // Each group in key order, the apply property after the values it applies.
    const QList<FakeModbusSlave::Request> expected{write16(36, {0xFFFF, 0xFFFF}),
                                                   write16(32, {65, 0}),
                                                   write16(20, {2, 0}),
                                                   write16(22, {300, 0}),
                                                   write16(24, {1, 0}),
                                                   write16(30, {0xF100, 0x6553}),
                                                   write16(28, {5, 0})};
    QCOMPARE(writes(slave.requestRecord()), expected);
    // The password is checked on the slave's stored value; none of the expected function-16 writes
    // above carries it.
    QCOMPARE(slave.propertyValue(17), QVariant("hunter2"));

    // Read-back takes the same values, marked Success, and compares them with what the device now
    // holds.
    c.reader->readTransaction(transaction(values, TransactionStateText::Success));
    QTRY_VERIFY_WITH_TIMEOUT(!reports.isEmpty(), eventTimeoutMs);
    QVariantMap report;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const QList<QVariant>& r : qAsConst(reports))
                report.insert(r.at(0).toMap());
            return report.size() == values.size();
        }(),
        eventTimeoutMs);
    const QString ok = TransactionStateText::Confirmed;
    QCOMPARE(report, (QVariantMap{{"Big", ok},
                                  {"Letter", ok},
                                  {"Pump_Mode", ok},
                                  {"Pump_Speed", ok},
                                  {"Since", ok},
                                  {"Stuck", TransactionStateText::ConfirmationFailed},
                                  {"WiFi_Password", ok}}));
}

void TestPropertyReader::refusedReadBackFails()
{
    FakeModbusSlave slave;
    Connection c;
    QVERIFY(connectWritable(slave, c));
    QSignalSpy reports(c.reader.get(), &MorvathModbusPropertyReader::transactionReportAvailable);
    // The device refuses the read: the value it holds (0) is never compared.
    slave.setFaults({FakeModbusSlave::ExceptionReply});
    c.reader->readTransaction(transaction({{"Pump_Mode", "0"}}, TransactionStateText::Success));
    QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, eventTimeoutMs);
    QCOMPARE(reports.at(0).at(0).toMap(),
             (QVariantMap{{"Pump_Mode", TransactionStateText::ConfirmationFailed}}));
    // A refused read-back emits no update.
    QVERIFY(c.updates->isEmpty());
}

void TestPropertyReader::readBackByTheDevicesNames()
{
    FakeModbusSlave slave;
    Connection c;
    QVERIFY(connectWritable(slave, c));
    QSignalSpy reports(c.reader.get(), &MorvathModbusPropertyReader::transactionReportAvailable);
    // The device holds 0 under "Pump_Mode"; "Nothing" it does not list.
    c.reader->readTransaction(
        transaction({{"pump_mode", "7"}, {"Nothing", "1"}}, TransactionStateText::Success));
    QVariantMap report;
    const auto collected = [&] {
        report.clear();
        for (const QList<QVariant>& r : qAsConst(reports))
            report.insert(r.at(0).toMap());
        return report.size();
    };
    QTRY_COMPARE_WITH_TIMEOUT(collected(), 2, eventTimeoutMs);
    QCOMPARE(report, (QVariantMap{{"Pump_Mode", TransactionStateText::ConfirmationFailed},
                                  {"Nothing", TransactionStateText::ConfirmationFailed}}));
    // Settled: nothing is read back again.
    QTRY_COMPARE_WITH_TIMEOUT(c.updates->size(), 1, eventTimeoutMs);
    slave.clearRequestRecord();
    QTest::qWait(600);
    QCOMPARE(c.updates->size(), 1);
    QVERIFY(slave.requestRecord().isEmpty());
}

void TestPropertyReader::refusedWrites_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::newRow("read-only") << "Flow"
                               << "2.5";
    QTest::newRow("does not fit the letter") << "Big"
                                             << "4294967296";
    QTest::newRow("text for a number") << "Stuck"
                                       << "on";
    QTest::newRow("no such property") << "Nothing"
                                      << "1";
}

void TestPropertyReader::refusedWrites()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    FakeModbusSlave slave;
    Connection c;
    QVERIFY(connectWritable(slave, c));
    QSignalSpy written(c.reader.get(), &MorvathModbusPropertyReader::propertiesWritten);
    slave.clearRequestRecord();
    c.reader->writeTransaction(transaction({{name, value}}, TransactionStateText::Pending));
    QTRY_COMPARE_WITH_TIMEOUT(written.size(), 1, eventTimeoutMs);
    // A refused write is still reported, under the name asked for and with false.
    QCOMPARE(written.at(0).at(0).toMap().keys(), QStringList{name});
    QCOMPARE(written.at(0).at(0).toMap().value(name), QVariant(false));
    // Each refusal is decided before anything is sent.
    QVERIFY(writes(slave.requestRecord()).isEmpty());
}

void TestPropertyReader::failedApplyFailsTheGroup()
{
    FakeModbusSlave slave;
    Connection c;
    QVERIFY(connectWritable(slave, c));
    QSignalSpy written(c.reader.get(), &MorvathModbusPropertyReader::propertiesWritten);
    // Register 24 belongs to PUMP_Apply (number 12), so the apply write is refused.
    slave.setRefusedWriteRegister(24);
    c.reader->writeTransaction(
        transaction({{"Pump_Mode", "1"}, {"Letter", "B"}}, TransactionStateText::Pending));
    QTRY_COMPARE_WITH_TIMEOUT(written.size(), 1, eventTimeoutMs);
    QCOMPARE(written.at(0).at(0).toMap(),
             (QVariantMap{{"Letter", true}, {"PUMP_Apply", false}, {"Pump_Mode", false}}));
}

void TestPropertyReader::writesEndAtATransportFailure()
{
    FakeModbusSlave slave;
    Connection c;
    QVERIFY(connectWritable(slave, c));
    QSignalSpy written(c.reader.get(), &MorvathModbusPropertyReader::propertiesWritten);
    slave.clearRequestRecord();
    // The first write gets no reply: the one after it is not sent.
    slave.setFaults({FakeModbusSlave::Silence});
    c.reader->writeTransaction(
        transaction({{"Letter", "B"}, {"Since", "1700000000"}}, TransactionStateText::Pending));
    QTRY_COMPARE_WITH_TIMEOUT(written.size(), 1, eventTimeoutMs);
    QCOMPARE(written.at(0).at(0).toMap(), (QVariantMap{{"Letter", false}, {"Since", false}}));
    // Only Letter's write went out ("B" as 66), and key order puts Letter before Since.
    QCOMPARE(writes(slave.requestRecord()), QList<FakeModbusSlave::Request>{write16(32, {66, 0})});
    // A silent device ends in ConnectionError, not just a failed write.
    QCOMPARE(states(*c.states).last(), int(Types::ConnectionError));
}

void TestPropertyReader::stopClosesTheConnection()
{
    FakeModbusSlave slave;
    addWritableDevice(slave);
    // An empty text property that the reader fills after connecting and clears on stop().
    slave.addProperty(19, text("IP_UserName", QString(), "swwww"));
    QVERIFY(slave.start());
    Connection c = connect(slave, serial);
    QTRY_COMPARE_WITH_TIMEOUT(c.fetched->size(), 1, eventTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!slave.propertyValue(19).toString().isEmpty(), eventTimeoutMs);
    c.reader->stop();
    // stop() empties the value the reader wrote to property 19 on the slave.
    QTRY_COMPARE_WITH_TIMEOUT(slave.propertyValue(19), QVariant(QString()), eventTimeoutMs);
    // Nothing goes out on a connection that is closed.
    const int before = slave.requestCount();
    QSignalSpy written(c.reader.get(), &MorvathModbusPropertyReader::propertiesWritten);
    c.reader->writeTransaction(transaction({{"Letter", "C"}}, TransactionStateText::Pending));
    QTRY_COMPARE_WITH_TIMEOUT(written.size(), 1, eventTimeoutMs);
    QCOMPARE(written.at(0).at(0).toMap(), (QVariantMap{{"Letter", false}}));
    // After stop() a write is reported as failed and no request reaches the slave.
    QCOMPARE(slave.requestCount(), before);
}

void TestPropertyReader::endsPromptly_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("never-ending list") << "endless";
    QTest::newRow("refused mutex") << "refused";
    QTest::newRow("silent device") << "silent";
}

void TestPropertyReader::endsPromptly()
{
    QFETCH(QString, situation);
    // A 30 s mutex timeout would make any wait that ran out its time plainly visible in the log.
    qputenv("ORXMODBUSMUTEXTIMEOUT", "30000");
    FakeModbusSlave slave;
    addWritableDevice(slave);
    QVERIFY(slave.start());
    if (situation == "endless")
        slave.setEndlessIterator(true);
    else if (situation == "refused")
        slave.setRefusedWriteRegister(8004);
    else
        slave.setFaults(QVector<FakeModbusSlave::Fault>(20, FakeModbusSlave::Silence).toList());
    Connection c = connect(slave, serial);
    // Idle after a failed walk, in the pause after a refused claim, or in a wait for a reply.
    if (situation == "endless")
        QTRY_VERIFY_WITH_TIMEOUT(states(*c.states).contains(Types::ConnectionError), eventTimeoutMs);
    else if (situation == "refused")
        QTRY_VERIFY_WITH_TIMEOUT(logged("error write mutex"), eventTimeoutMs);
    else
        QTRY_VERIFY_WITH_TIMEOUT(slave.requestCount() > 0, eventTimeoutMs);
    slave.clearRequestRecord();
    // Marks where the log stands, so the check below sees only lines written during destruction.
    const int lines = logSize();
    // Destroying the reader is the only way it is told to end here.
    c.reader.reset();
    // Nothing ran its course: no wait for a reply used its time, no pause ended in another claim.
    // A release of the mutex may still go out.
    QVERIFY(!ReceiveWaits::ranOut(logSince(lines)));
    for (const FakeModbusSlave::Request& request : slave.requestRecord())
        QCOMPARE(request, write16(8004, {0}));
    // Sets the 50 ms timeout back for the tests that follow.
    qputenv("ORXMODBUSMUTEXTIMEOUT", "50");
}

QTEST_GUILESS_MAIN(TestPropertyReader)
#include "tst_propertyreader.moc"
