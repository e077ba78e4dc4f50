/*
 * Finds or creates the connector's own device and keeps it up to date. The device is looked up in
 * the registry by the machine id; each lookup that runs into its deadline is retried later, with a
 * growing delay. A found device gets its identity and addresses rewritten. A missing one is
 * created as a child of this object, started, and given its meta tree, values and config. It is
 * then stored and only after that handed to the registry. Once set up, its interface settings are
 * applied to discovery, and logged warnings and errors become device messages, throttled per
 * window. All of this state lives in VirtualDevicePrivate and is touched only from this object's
 * thread.
 */
#include "virtualdevice.h"

#include <tuple>

#include <QList>
#include <QLoggingCategory>
#include <QPointer>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include "device/device.h"
#include "device/devicedataschema.h"
#include "device/devicekeys.h"
#include "device/devicemanager.h"
#include "device/devicestate.h"
#include "device/mappinghelper.h"
#include "enets/devicecreator.h"
#include "enets/enetsmanager.h"
#include "helpers/contextcallback.h"
#include "helpers/logger.h"
#include "helpers/networkhelper.h"
#include "helpers/systemhelper.h"

Q_DECLARE_LOGGING_CATEGORY(lcOrxlink)

namespace {
const QString virtualDeviceReference = QStringLiteral("2110300060");
const QString virtualDeviceName = QStringLiteral("Orxlink");
const QString virtualDeviceVersion = QStringLiteral("0.0.0.2320");
const QString defaultAddress = QStringLiteral("127.0.0.1");
const QString defaultHardwareAddress = QStringLiteral("00:00:00:00:00:00");
const QString logMessageCode = QStringLiteral("0x0");
// Length of one log-forwarding window: one minute, unless setLogForwardWindow changes it.
const int logForwardWindowMs = 60000;

// Class lists for the tree builder: the generic DeviceData class first, then the specific kind.
QStringList groupClasses()
{
    return {QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")};
}

QStringList valueClasses()
{
    return {QStringLiteral("DeviceData"), QStringLiteral("ValueDeviceData")};
}

QStringList messageClasses()
{
    return {QStringLiteral("DeviceData"), QStringLiteral("MessageDeviceData")};
}

// Maps each level name to classList on a copy of classes. Inserting a level that is already
// present replaces its list, so in nested calls the outer call wins for a shared level.
QVariantMap withClass(QVariantMap classes, const QStringList& levels, const QStringList& classList)
{
    for (const QString& level : levels)
        classes.insert(level, classList);
    return classes;
}

// Alternates node names with "children", so the odd-length prefixes (1, 3, 5, 7) end on
// deviceData, settings, enets and interfaces. Appending an interface name reaches that interface's
// node.
const QStringList interfacesPath{QStringLiteral("deviceData"), QStringLiteral("children"),
                                 QStringLiteral("settings"),   QStringLiteral("children"),
                                 QStringLiteral("enets"),      QStringLiteral("children"),
                                 QStringLiteral("interfaces"), QStringLiteral("children")};

// The interface parts of a transaction, by interface name.
QVariantMap interfaceParts(const QVariantMap& transaction)
{
    return MappingHelper::getMap(transaction, interfacesPath);
}

// The levels that get the value classes in the trees built here; the group levels listed next to
// them get the group classes.
const QStringList valueLevels{QStringLiteral("ip"),        QStringLiteral("mac"),  QStringLiteral("ref"),
                              QStringLiteral("sn"),        QStringLiteral("name"), QStringLiteral("version"),
                              QStringLiteral("interfaces")};
} // namespace

// QPointer members become null when their object is destroyed, which is why every use of registry,
// discovery, device and logDevice checks them first.
class VirtualDevicePrivate
{
public:
    QPointer<DeviceManager> registry;
    QPointer<EnetsManager> discovery;
    // A raw pointer, not guarded: it is only tested for null when the connection is made.
    Logger* logger = nullptr;
    // Single-shot; while it runs, a window is open. Its timeout ends the window and reports what
    // was suppressed.
    QTimer logForwardWindow;
    // The config "logMessage" of the log device, followed by observation.
    bool logEnabled = false;
    // Lines written and lines dropped in the current window; both are reset when a window opens or
    // ends.
    int logForwarded = 0;
    int logSuppressed = 0;
    // Set by connectLogMessages. For a new device this happens before it is stored and registered,
    // so it can be set while device is still null.
    QPointer<Device> logDevice;
    QPointer<Device> device;
    // A look-up of the own device is under way or waits for its next try.
    bool lookingUp = false;
    // Deadlines missed since the last initVirtualDevice; used as the exponent of the retry delay.
    int lookupFailures = 0;
    // The filter last handed to discovery; setting one restarts the discovery peer.
    StringFilter appliedFilter;
};

// The window timer gets its single-shot mode and interval here, once. forwardLogMessage only
// starts it.
VirtualDevice::VirtualDevice(DeviceManager* registry, EnetsManager* discovery, Logger* logger,
                             QObject* parent)
    : QObject(parent)
    , d(std::make_unique<VirtualDevicePrivate>())
{
    d->registry = registry;
    d->discovery = discovery;
    d->logger = logger;
    d->logForwardWindow.setSingleShot(true);
    d->logForwardWindow.setInterval(logForwardWindowMs);
    connect(&d->logForwardWindow, &QTimer::timeout, this, &VirtualDevice::endLogForwardWindow);
}

// Only direct children are deleted. That is a new device before it is handed to the registry,
// because it is reparented to null at that point.
VirtualDevice::~VirtualDevice()
{
    // The own device still starting reports to this object from its own thread: it goes first.
    qDeleteAll(findChildren<Device*>(QString(), Qt::FindDirectChildrenOnly));
}

void VirtualDevice::setLogForwardWindow(int ms)
{
    d->logForwardWindow.setInterval(ms);
}

Device* VirtualDevice::logDevice() const
{
    return d->logDevice;
}

// Every child key becomes an entry, even when its node has no "value": a missing or non-map node
// reads as false, so that interface is disabled. Example: {a: {value: true}, b: {}} gives a →
// true, b → false.
StringFilter VirtualDevice::interfaceFilter(const QVariantMap& children)
{
    StringFilter filter;
    for (auto it = children.cbegin(); it != children.cend(); ++it)
        filter.insert(it.key(), it.value().toMap().value(TreeKeyText::Value).toBool());
    return filter;
}

void VirtualDevice::setupOrxlinkDeviceListeners(Device* device)
{
    if (!device) {
        qCWarning(lcOrxlink) << Q_FUNC_INFO << "called with invalid device";
        return;
    }
    d->device = device;
    if (!d->discovery)
        return;
    // One handler for both the stored value and later changes, so both reach applyInterfaceFilter
    // the same way.
    const auto apply = [this](const QVariantMap& tree) {
        const QVariantMap node = tree.value(QStringLiteral("interfaces")).toMap();
        applyInterfaceFilter(node.value(TreeKeyText::Children).toMap());
    };
    const QString path = QStringLiteral("settings.enets.interfaces");
    device->observeValues(path, apply, d->discovery);
    // The stored filter: the observation sees changes only.
    device->readValues(path, d->discovery, apply);
}

void VirtualDevice::applyInterfaceFilter(const QVariantMap& children)
{
    // An interface without an entry counts as enabled: filters that disable the same ones are equal.
    const auto disabled = [](const StringFilter& filter) {
        QStringList names;
        for (auto it = filter.cbegin(); it != filter.cend(); ++it) {
            if (!it.value())
                names.append(it.key());
        }
        names.sort();
        return names;
    };
    // Example: applied {a: true, b: false} and new {b: false} both disable ["b"], so discovery is
    // not restarted. Before anything is applied, a filter that enables every interface also
    // compares equal and is not handed over.
    const StringFilter filter = interfaceFilter(children);
    if (!d->discovery || disabled(filter) == disabled(d->appliedFilter))
        return;
    d->appliedFilter = filter;
    d->discovery->setInterfaceFilter(filter);
}

Device* VirtualDevice::device() const
{
    return d->device;
}

// The node template is cut out of a tree built for a single flat key "interface". A copy of it is
// placed under each interface name found in the transaction.
void VirtualDevice::writeInterfaceNodes(Device* device, const QVariantMap& transaction)
{
    const QVariantMap parts = interfaceParts(transaction);
    if (!device || parts.isEmpty())
        return;
    // A value node as the tree builder makes it, under each interface's name.
    const QVariantMap node = MappingHelper::getMap(
        DeviceDataSchema::createDeviceDataTree(QStringLiteral("meta"), {QStringLiteral("interface")},
                                               withClass({}, {QStringLiteral("interface")}, valueClasses()),
                                               {}),
        QStringList{TreeKeyText::DeviceData, TreeKeyText::Children, QStringLiteral("interface")});
    QVariantMap meta;
    for (auto it = parts.cbegin(); it != parts.cend(); ++it)
        meta = MappingHelper::setMap(meta, interfacesPath + QStringList{it.key()}, node);
    // The levels on the way keep the classes the own device has: a node without one is not
    // applied, one with another is replaced.
    const QVariantMap own = virtualDeviceMeta(device->uuid());
    // Depths 1, 3, 5 and 7 end on the named levels deviceData, settings, enets and interfaces,
    // never on "children". Example: depth 3 is deviceData.children.settings.
    for (int depth : {1, 3, 5, 7}) {
        const QStringList level = interfacesPath.mid(0, depth);
        const QVariant type = MappingHelper::getMap(own, level).value(TreeKeyText::Type);
        if (type.isValid())
            meta = MappingHelper::setValue(meta, level + QStringList{TreeKeyText::Type}, type);
    }
    device->writeMeta(meta, this, {});
}

// Each interface's value is taken from its part's transaction. The "Confirmed" states are written
// only in the values' completion, so a state never shows before its value is in place.
void VirtualDevice::applyInterfaceTransaction(Device* device, const QVariantMap& transaction)
{
    const QVariantMap parts = interfaceParts(transaction);
    if (!device || parts.isEmpty())
        return;
    QVariantMap values;
    QVariantMap states;
    for (auto it = parts.cbegin(); it != parts.cend(); ++it) {
        const QStringList path = interfacesPath + QStringList{it.key()};
        const QVariant value =
            it.value().toMap().value(TreeKeyText::Transaction).toMap().value(TreeKeyText::Value);
        values = MappingHelper::setMap(values, path, QVariantMap{{TreeKeyText::Value, value}});
        states = MappingHelper::setMap(states, path + QStringList{TreeKeyText::Transaction},
                                       QVariantMap{{TreeKeyText::State, TransactionStateText::Confirmed}});
    }
    // The completion can run after the device is gone; the guard turns it into a no-op then.
    const QPointer<Device> guarded(device);
    device->writeValues(values, this, [this, guarded, states]() {
        if (!guarded)
            return;
        guarded->writeTransaction(states, this, {});
        // A setting: kept at once, not with the values' pacing.
        guarded->storeTrees(this, {});
    });
}

// The config is read once for its current value and observed for changes, so logEnabled is right
// from the start.
void VirtualDevice::connectLogMessages(Device* device)
{
    if (!device)
        return;
    d->logDevice = device;
    // Followed here rather than read for every line: warnings can come from the network.
    const auto follow = [this](const QVariantMap& config) {
        const QVariant enabled =
            MappingHelper::getMap(config, QStringList{TreeKeyText::DeviceData, TreeKeyText::Config})
                .value(QStringLiteral("logMessage"));
        // An absent key leaves logEnabled as it was; a value that cannot convert to bool turns it
        // off.
        if (enabled.isValid())
            d->logEnabled = enabled.canConvert<bool>() && enabled.toBool();
    };
    device->observeConfig(TreeKeyText::DeviceData, follow, this);
    device->readConfig(TreeKeyText::DeviceData, this, follow);
    // Warnings and errors come from the logger in the thread that logged them: a line logged on
    // one of the virtual device's own threads (its worker and stores, named after its uuid) may
    // come from writing a forwarded line and is not forwarded.
    if (!d->logger)
        return;
    const QString own = device->uuid().toString();
    // The handler below runs in the logging thread because of the direct connection. It touches no
    // member there: the forwarding, including the logDevice check, is posted through target.
    const ContextCallback target(this);
    connect(
        d->logger, &Logger::logMessage, this,
        [own, target, this](const QString& level, const QString& message) {
            if (QThread::currentThread()->objectName().contains(own))
                return;
            target.post([this, level, message]() {
                if (d->logDevice)
                    forwardLogMessage(d->logDevice, level, message);
            });
        },
        Qt::DirectConnection);
}

// Lines are dropped, and not counted, while forwarding is off. The first forwarded line after a
// window has ended opens a new one. Example: with the limit of 10, twelve lines in one window
// write ten messages and leave logSuppressed at 2.
void VirtualDevice::forwardLogMessage(Device* device, const QString& level, const QString& message)
{
    if (!device || !d->logEnabled)
        return;
    if (!d->logForwardWindow.isActive()) {
        d->logForwarded = 0;
        d->logSuppressed = 0;
        d->logForwardWindow.start();
    }
    if (d->logForwarded >= logForwardLimit) {
        ++d->logSuppressed;
        return;
    }
    ++d->logForwarded;
    addVirtualDeviceMessage(device, level, message);
}

// The summary goes straight to addVirtualDeviceMessage, so it is not counted and does not open a
// new window. Example: 2 suppressed lines give "2 further log messages were not forwarded".
void VirtualDevice::endLogForwardWindow()
{
    const int suppressed = d->logSuppressed;
    d->logForwarded = 0;
    d->logSuppressed = 0;
    if (suppressed > 0 && d->logDevice)
        addVirtualDeviceMessage(d->logDevice, QStringLiteral("Warning"),
                                QStringLiteral("%1 further log messages were not forwarded").arg(suppressed));
}

// Builds one value tree for a single flat key, with its leaf node under leafName. That is why
// info_name and info_os_name both pass "name".
QVariantMap VirtualDevice::createVirtualValueData(const QString& flatKey, const QString& leafName,
                                                  const QVariant& value)
{
    const QVariantMap classes =
        withClass(withClass({},
                            {QStringLiteral("settings"), QStringLiteral("network"), QStringLiteral("info"),
                             QStringLiteral("os"), QStringLiteral("enets")},
                            groupClasses()),
                  valueLevels, valueClasses());
    return DeviceDataSchema::createDeviceDataTree(QStringLiteral("value"), {flatKey}, classes,
                                                  {{leafName, QVariantMap{{TreeKeyText::Value, value}}}});
}

// Merges three trees: the creator's initial tree, the meta of the ten identity and settings keys,
// and the messages meta. The messages meta carries the device's uuid as its id.
QVariantMap VirtualDevice::virtualDeviceMeta(const QUuid& uuid)
{
    const QVariantMap classes =
        withClass(withClass({}, {QStringLiteral("network"), QStringLiteral("os"), QStringLiteral("enets")},
                            groupClasses()),
                  valueLevels, valueClasses());
    const QVariantMap own = DeviceDataSchema::createDeviceDataTree(
        QStringLiteral("meta"),
        {QStringLiteral("settings_network_ip"), QStringLiteral("settings_network_mac"),
         QStringLiteral("info_ref"), QStringLiteral("info_sn"), QStringLiteral("info_name"),
         QStringLiteral("info_version"), QStringLiteral("info_user"), QStringLiteral("info_os_name"),
         QStringLiteral("info_os_version"), QStringLiteral("settings_enets_interfaces")},
        classes, {});
    const QVariantMap messages = DeviceDataSchema::createDeviceDataTree(
        QStringLiteral("meta"), {TreeKeyText::Messages}, messageClasses(),
        {{TreeKeyText::DeviceData, QVariantMap{{TreeKeyText::Id, uuid.toString()}}}});
    return MappingHelper::mergeMaps(MappingHelper::mergeMaps(DeviceCreator::createInitialTree(), own),
                                    messages);
}

// The serial is the machine id, the same key that lookUpVirtualDevice searches by, which is how
// the device is found again at the next start.
QVariantMap VirtualDevice::virtualDeviceValues(const QString& address, const QString& hardwareAddress)
{
    const QList<std::tuple<QString, QString, QString>> entries{
        {QStringLiteral("settings_network_mac"), QStringLiteral("mac"), hardwareAddress},
        {QStringLiteral("settings_network_ip"), QStringLiteral("ip"), address},
        {QStringLiteral("info_sn"), QStringLiteral("sn"), SystemHelper::machineId()},
        {QStringLiteral("info_ref"), QStringLiteral("ref"), virtualDeviceReference},
        {QStringLiteral("info_name"), QStringLiteral("name"), virtualDeviceName},
        {QStringLiteral("info_version"), QStringLiteral("version"), virtualDeviceVersion},
        {QStringLiteral("info_user"), QStringLiteral("user"), SystemHelper::userIdentity()},
        {QStringLiteral("info_os_name"), QStringLiteral("name"), SystemHelper::productType()},
        {QStringLiteral("info_os_version"), QStringLiteral("version"), SystemHelper::productVersion()},
    };
    QVariantMap values;
    for (const auto& [flatKey, leaf, value] : entries)
        values = MappingHelper::mergeMaps(values, createVirtualValueData(flatKey, leaf, value));
    return values;
}

// A message with a fixed code. "confirmable" is the string "false", not a bool.
QVariantMap VirtualDevice::virtualDeviceMessage(const QString& level, const QString& message)
{
    const QVariantMap entry{{QStringLiteral("code"), logMessageCode},
                            {QStringLiteral("level"), level},
                            {QStringLiteral("msg"), message},
                            {QStringLiteral("confirmable"), QStringLiteral("false")}};
    return DeviceDataSchema::createDeviceDataTree(
        QStringLiteral("value"), {TreeKeyText::Messages}, messageClasses(),
        {{TreeKeyText::Messages, QVariantMap{{TreeKeyText::Value, entry}}}});
}

void VirtualDevice::initVirtualDevice()
{
    // One look-up at a time: each one that answers may make the device.
    if (!d->registry || d->lookingUp)
        return;
    d->lookingUp = true;
    // A new run starts again from the first delay.
    d->lookupFailures = 0;
    lookUpVirtualDevice();
}

void VirtualDevice::lookUpVirtualDevice()
{
    if (!d->registry) {
        d->lookingUp = false;
        return;
    }
    // The found callback also gets null when no device has this serial; setupVirtualDevice then
    // creates one.
    d->registry->getBySn(
        SystemHelper::machineId(), this,
        [this](Device* found) {
            d->lookingUp = false;
            setupVirtualDevice(found);
        },
        [this]() {
            // The shift is capped at 5, so the delay is at most 32 times the first one, and then
            // at most lookupRetryMaxMs. lookingUp stays true across retries, so initVirtualDevice
            // cannot start a second chain.
            const int delay = qMin(lookupRetryMaxMs, lookupRetryFirstMs << qMin(d->lookupFailures, 5));
            ++d->lookupFailures;
            qCInfo(lcOrxlink).noquote()
                << QStringLiteral("The own device's look-up ended at its deadline; next try in %1 ms")
                       .arg(delay);
            QTimer::singleShot(delay, this, &VirtualDevice::lookUpVirtualDevice);
        });
}

// A found device keeps its meta: only values and config are rewritten before the listeners are set
// up.
void VirtualDevice::setupVirtualDevice(Device* found)
{
    if (found) {
        const QPointer<Device> guarded(found);
        writeVirtualDeviceValues(found, [this, guarded]() { setupOrxlinkDeviceListeners(guarded); });
        connectLogMessages(found);
    } else {
        // A child of ours until the registry has it, so a stop before then still ends it.
        auto* device = new Device(QUuid::createUuid(), QVariantMap(), this);
        device->setObjectName(QStringLiteral("Virtual OL Device"));
        // Queued, so the chain below runs in this object's thread even if the device signals from
        // its own.
        connect(
            device, &Device::initialized, this,
            [this, device]() {
                writeVirtualDeviceMeta(device, [this, device]() {
                    // Whole in the stores before it is listed: a crash then keeps it with its serial.
                    device->storeTrees(this, [this, device]() {
                        // Without a registry the device stays our child, so our destructor still
                        // deletes it.
                        if (!d->registry)
                            return;
                        // Unparented first: from here this object's destructor no longer deletes
                        // it.
                        device->setParent(nullptr);
                        d->registry->addDevice(device);
                        setupOrxlinkDeviceListeners(device);
                    });
                });
                // Runs right after the meta write is started, so log lines are forwarded before
                // the device is registered.
                connectLogMessages(device);
            },
            Qt::QueuedConnection);
        device->start();
    }
    if (lcOrxlink().isInfoEnabled())
        qCInfo(lcOrxlink) << "Initialized Machine" << SystemHelper::machineId();
}

void VirtualDevice::writeVirtualDeviceMeta(Device* device, std::function<void()> completion)
{
    const QPointer<Device> guarded(device);
    // Order: meta, then discovered set to false, then values and config, then completion. Each
    // step starts only in the previous one's completion.
    device->writeMeta(virtualDeviceMeta(device->uuid()), this, [this, guarded, completion]() {
        if (!guarded)
            return;
        guarded->state()->setDiscovered(false);
        writeVirtualDeviceValues(guarded, completion);
    });
}

void VirtualDevice::writeVirtualDeviceValues(Device* device, std::function<void()> completion)
{
    if (!device)
        return;
    QString address = defaultAddress;
    QString hardwareAddress = defaultHardwareAddress;
    // Without any address entry, the loopback address and an all-zero hardware address are
    // written.
    const QList<InterfaceAddressEntry> entries = NetworkHelper::addressEntries(StringFilter());
    if (!entries.isEmpty()) {
        address = entries.first().entry.ip().toString();
        hardwareAddress = entries.first().hardwareAddress;
    }
    const QPointer<Device> guarded(device);
    // The config write carries an empty map and is what finally runs completion.
    device->writeValues(virtualDeviceValues(address, hardwareAddress), this, [guarded, completion]() {
        if (guarded)
            guarded->writeConfig({}, guarded, completion);
    });
}

// Does not check device for null. Both callers check it before calling.
void VirtualDevice::addVirtualDeviceMessage(Device* device, const QString& level, const QString& message)
{
    device->writeValues(virtualDeviceMessage(level, message), this, []() {});
}
