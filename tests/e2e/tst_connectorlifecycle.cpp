#include <csignal>
#include <cstdio>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "childprocess.h"
#include "childreport.h"
#include "device/device.h"
#include "devicefixtures.h"
#include "helpers/systemhelper.h"
#include "netnspair.h"

// The connector program stopped and killed at bad moments: the fake device in one network
// namespace, the connector in the other (this test's thread enters it), joined by a veth pair.
namespace {
const QString serial = QStringLiteral("LIFE0033");
const QString hardwareAddress = QStringLiteral("02:4f:52:00:00:33");
const QString modbusPort = QStringLiteral("1502");
constexpr int stepTimeoutMs = 30000;

// What one stored device holds.
struct StoredDevice
{
    QString uuid;
    QString sn;
    QString ref;
    QString address;
};

// The devices the connector's store lists, with their stored values; the connector must not run.
QList<StoredDevice> storedDevices()
{
    QList<StoredDevice> devices;
    for (const QString& uuid : listedDevices()) {
        Device device{QUuid(uuid)};
        if (!startAndWait(device))
            return {};
        devices.append({uuid, readValue(device, "info.sn").toString(),
                        readValue(device, "info.ref").toString(),
                        readValue(device, "internal.enets.ip").toString()});
    }
    return devices;
}
} // namespace

class TestConnectorLifecycle : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void stopWhileADeviceIsMade_data();
    void stopWhileADeviceIsMade();
    void killAfterADeviceIsMade();

private:
    // A connector on the configuration folder of this test function.
    bool startConnector();
    // The fake device's output lines so far.
    QStringList deviceLines();
    int deviceLineCount(const QString& prefix);
    bool shown(bool passed);

    std::unique_ptr<NetnsPair> m_pair;
    std::unique_ptr<QTemporaryDir> m_folder;
    QProcess* m_device = nullptr;
    QByteArray m_deviceOut;
    QProcess m_connector;
    ChildReport m_connectorReport{m_connector};
};

void TestConnectorLifecycle::initTestCase()
{
    const QString reason = NetnsPair::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(QStringLiteral("Lifecycle tests skipped: ") + reason));
}

void TestConnectorLifecycle::init()
{
    m_pair = std::make_unique<NetnsPair>(QStringLiteral("10.83.0"));
    const QString problem = m_pair->create();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    m_deviceOut.clear();
    m_device = m_pair->start(
        m_pair->deviceSide(), qEnvironmentVariable("ORX_BIN_DIR") + "/orxfakeenetsdevice",
        {"--hardware-address", hardwareAddress, "--address", m_pair->deviceAddress(), "--serial", serial,
         "--modbus-address", m_pair->deviceAddress(), "--modbus-port", modbusPort, "--lifetime", "600"});
    QVERIFY(m_device->waitForStarted());
    QVERIFY(shown(QTest::qWaitFor([&] { return deviceLineCount("ready") > 0; }, stepTimeoutMs)));
    const QString entered = m_pair->enter(m_pair->peerSide());
    QVERIFY2(entered.isEmpty(), qPrintable(entered));

    // The stores are read here too.
    m_folder = std::make_unique<QTemporaryDir>();
    qputenv("PROGRAMDATA", m_folder->path().toLocal8Bit());
    SystemHelper::initConfigurationPath();
}

void TestConnectorLifecycle::cleanup()
{
    m_connectorReport.endTestFunction();
    if (m_connector.state() != QProcess::NotRunning) {
        m_connector.kill();
        m_connector.waitForFinished();
    }
    m_device = nullptr;
    m_pair.reset();
    m_folder.reset();
}

bool TestConnectorLifecycle::startConnector()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PROGRAMDATA", m_folder->path());
    environment.insert("ORXMODBUSPORT", modbusPort);
    environment.insert("ORXENETSDETECTIONINTERVALMIN", "1");
    environment.insert("ORXENETSDETECTIONINTERVALMAX", "2");
    // No cloud: its addresses lead nowhere.
    environment.insert("ORXAUTH", "http://127.0.0.1:9/login/authorize");
    environment.insert("ORXREST", "http://127.0.0.1:9/v2");
    environment.insert("ORXGRAPHQL", "http://127.0.0.1:9/v2/appsync-url");
    m_connector.setProcessEnvironment(environment);
    m_connector.setProcessChannelMode(QProcess::MergedChannels);
    m_connector.start(qEnvironmentVariable("ORX_BIN_DIR") + "/Orxlink", {"-noservice"});
    return m_connector.waitForStarted();
}

QStringList TestConnectorLifecycle::deviceLines()
{
    m_deviceOut += m_device->readAllStandardOutput();
    return QString::fromUtf8(m_deviceOut).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int TestConnectorLifecycle::deviceLineCount(const QString& prefix)
{
    int count = 0;
    for (const QString& line : deviceLines())
        count += line.startsWith(prefix) ? 1 : 0;
    return count;
}

bool TestConnectorLifecycle::shown(bool passed)
{
    if (!passed)
        std::fprintf(stderr, "fake device:\n%s\n", m_deviceOut.constData());
    return passed;
}

void TestConnectorLifecycle::stopWhileADeviceIsMade_data()
{
    QTest::addColumn<int>("delayMs");
    // From the get request on, the answer becomes a device within a few hundred milliseconds
    // (after the device search, which polls every 100 ms).
    for (int delay : {0, 25, 50, 75, 90, 100, 110, 125, 150, 200, 300})
        QTest::newRow(qPrintable(QStringLiteral("%1 ms").arg(delay))) << delay;
}

void TestConnectorLifecycle::stopWhileADeviceIsMade()
{
    QFETCH(int, delayMs);
    QVERIFY(startConnector());
    // "G", the get request that follows the device's discover answer.
    QVERIFY(shown(QTest::qWaitFor([&] { return deviceLineCount("request 47") > 0; }, stepTimeoutMs)));
    QThread::msleep(ulong(delayMs));
    QVERIFY2(shown(ChildProcess::stop(m_connector, SIGTERM)), "still running 30 s after SIGTERM");
    QCOMPARE(m_connector.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_connector.exitCode(), 0);
}

void TestConnectorLifecycle::killAfterADeviceIsMade()
{
    QVERIFY(startConnector());
    // Read over Modbus: made and listed.
    QVERIFY(shown(QTest::qWaitFor([&] { return deviceLineCount("master connected") > 0; }, stepTimeoutMs)));
    // A device is listed only once it is whole in its stores.
    QVERIFY(shown(QTest::qWaitFor([] { return listedDevices().size() >= 2; }, stepTimeoutMs)));
    m_connector.kill();
    QVERIFY(m_connector.waitForFinished(stepTimeoutMs));

    // The device and the connector's own device, each with its values.
    const auto check = [this](const QList<StoredDevice>& devices) {
        QCOMPARE(devices.size(), 2);
        const StoredDevice& found = devices.at(0).sn == serial ? devices.at(0) : devices.at(1);
        const StoredDevice& own = devices.at(0).sn == serial ? devices.at(1) : devices.at(0);
        QCOMPARE(found.sn, serial);
        QVERIFY(!found.ref.isEmpty());
        QCOMPARE(found.address, m_pair->deviceAddress());
        QCOMPARE(own.sn, SystemHelper::machineId());
        QCOMPARE(own.ref, QStringLiteral("2110300060"));
    };
    const QList<StoredDevice> afterKill = storedDevices();
    check(afterKill);
    if (QTest::currentTestFailed())
        return;

    // A restart on the same folder finds both again and makes no other.
    const int getsBefore = deviceLineCount("request 47");
    QVERIFY(startConnector());
    QVERIFY(shown(QTest::qWaitFor([&] { return deviceLineCount("master connected") > 1; }, stepTimeoutMs)));
    // Discovered again: a second device would be made from its answer.
    QVERIFY(
        shown(QTest::qWaitFor([&] { return deviceLineCount("request 47") > getsBefore; }, stepTimeoutMs)));
    QTest::qWait(1000);
    QVERIFY2(shown(ChildProcess::stop(m_connector, SIGTERM)), "still running 30 s after SIGTERM");
    QCOMPARE(m_connector.exitCode(), 0);
    const QList<StoredDevice> afterRestart = storedDevices();
    check(afterRestart);
    if (QTest::currentTestFailed())
        return;
    QStringList before{afterKill.at(0).uuid, afterKill.at(1).uuid};
    QStringList after{afterRestart.at(0).uuid, afterRestart.at(1).uuid};
    before.sort();
    after.sort();
    QCOMPARE(after, before);
}

QTEST_GUILESS_MAIN(TestConnectorLifecycle)
#include "tst_connectorlifecycle.moc"
