/*
 * Gives a device connectors based on its "info.ref" value and wires their state reports back to
 * it. connect reads that reference asynchronously and then calls connectWithReference, which
 * creates the connector types the device has not reported yet, parented to the private object.
 * disconnect marks the device, so connectors that finish set-up later start nothing, and
 * disconnects the connectors that already started. A destroyed device clears every bookkeeping
 * entry and schedules deletion of every connector made for it. QPointer guards turn late callbacks
 * for a vanished device or connector into no-ops.
 */
#include "device/deviceconnectionmanager.h"

#include <QList>
#include <QLoggingCategory>
#include <QMap>
#include <QPointer>
#include <QSet>

#include "device/abstractdevice.h"
#include "device/abstractdeviceconnector.h"

namespace {
Q_LOGGING_CATEGORY(lcCm, "orxlink.cm")

const QString virtualDeviceRef = QStringLiteral("2110300060");
// Asked for devices of the "6022" family; no connector class has it.
constexpr int noConnectorType = 3;
} // namespace

// The parent of every connector the manager creates and the context of its connections.
class DeviceConnectionManagerPrivate : public QObject
{
public:
    void connectWithReference(AbstractDevice* device, const QString& ref,
                              const std::function<void(AbstractDeviceConnector*)>& func);

    // Only connectors whose initialized signal arrived while the device was not disconnected are
    // listed here, and only these get disconnectDevice from disconnect.
    QMap<AbstractDevice*, QList<AbstractDeviceConnector*>> connectors;
    // Devices whose destroyed signal is already hooked, so each device gets a single cleanup
    // connection.
    QSet<AbstractDevice*> watched;
    // Every connector made for a device, also those still setting up: they go with it.
    QMap<AbstractDevice*, QList<QPointer<AbstractDeviceConnector>>> made;
    // Disconnected and not connected since: a connector that finishes its set-up now starts nothing.
    QSet<AbstractDevice*> disconnected;
};

void DeviceConnectionManagerPrivate::connectWithReference(
    AbstractDevice* device, const QString& ref, const std::function<void(AbstractDeviceConnector*)>& func)
{
    // A device whose reference equals this constant gets no connectors at all.
    if (ref == virtualDeviceRef)
        return;

    // Enets is asked for whatever the reference is, and the second type depends on the prefix. A
    // "6046..." device that already has Enets but not Json asks for Json alone.
    QList<int> wanted;
    if (!device->hasConnector(Types::Enets))
        wanted << Types::Enets;
    if (ref.startsWith(QLatin1String("6046"))) {
        // These devices speak JSON: never a Modbus connector, also on a repeated connect.
        if (!device->hasConnector(Types::Json))
            wanted << Types::Json;
    } else if (ref.startsWith(QLatin1String("6022"))) {
        if (!device->hasConnector(static_cast<Types::DeviceConnectorType>(noConnectorType)))
            wanted << noConnectorType;
    } else if (!device->hasConnector(Types::Modbus)) {
        wanted << Types::Modbus;
    }

    // An empty list means every wanted type has already reported a state, or create made nothing
    // for the types asked.
    const QList<AbstractDeviceConnector*> created = AbstractDeviceConnector::create(wanted, device, this);
    if (created.isEmpty()) {
        qCDebug(lcCm).noquote().nospace()
            << "Device " << device->uuid().toString() << " is allready connected to all connectors";
        return;
    }

    // The callbacks below can run after the device is gone; the guard makes them skip the device
    // then.
    const QPointer<AbstractDevice> target(device);
    for (AbstractDeviceConnector* connector : created) {
        made[device].append(connector);
        if (func)
            func(connector);
        QObject::connect(connector, &AbstractDeviceConnector::initialized, this, [this, connector, target] {
            // A device disconnected while this connector set up leaves it idle and unrecorded, so
            // a later disconnect has nothing to undo for it.
            if (target && disconnected.contains(target.data()))
                return;
            connector->connectDevice();
            if (target)
                connectors[target.data()].append(connector);
        });
        QObject::connect(connector, &AbstractDeviceConnector::connectionStateChanged, this,
                         [connector, target](Types::DeviceConnectionState state) {
                             // A negative type is not passed on, so the device only hears states
                             // it can attribute to a connector type.
                             const int type = AbstractDeviceConnector::connectorType(connector);
                             if (target && type >= 0)
                                 target->connectionStateChanged(static_cast<Types::DeviceConnectorType>(type),
                                                                state);
                         });
        // Initialisation comes after both connections, so an initialized or state signal emitted
        // during the call is not missed.
        connector->initialize();
    }
}

DeviceConnectionManager::DeviceConnectionManager(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<DeviceConnectionManagerPrivate>())
{}

DeviceConnectionManager::~DeviceConnectionManager() = default;

void DeviceConnectionManager::connect(AbstractDevice* device,
                                      std::function<void(AbstractDeviceConnector*)> func)
{
    if (!device)
        return;
    // A device that goes away leaves no entry behind.
    if (!d->watched.contains(device)) {
        d->watched.insert(device);
        // The cleanup runs in the private object's context, so it stops firing once the manager is
        // destroyed.
        QObject::connect(device, &QObject::destroyed, d.get(), [this, device] {
            d->connectors.remove(device);
            d->watched.remove(device);
            d->disconnected.remove(device);
            for (const QPointer<AbstractDeviceConnector>& connector : d->made.take(device)) {
                if (connector)
                    connector->deleteLater();
            }
        });
    }
    // A new connect lifts an earlier disconnect, so connectors still setting up from before will
    // start too.
    d->disconnected.remove(device);
    const QPointer<AbstractDevice> target(device);
    // The answer arrives later in the private object's thread, which is why connect returns before
    // any connector exists.
    device->readValue(QStringLiteral("info.ref"), d.get(), [this, target, func](const QVariant& value) {
        if (target)
            d->connectWithReference(target.data(), value.toString(), func);
    });
}

void DeviceConnectionManager::connect(AbstractDevice* device)
{
    connect(device, {});
}

void DeviceConnectionManager::disconnect(AbstractDevice* device)
{
    // The marker is kept only for watched devices, so disconnecting a device that was never
    // connected leaves no entry behind.
    if (device && d->watched.contains(device))
        d->disconnected.insert(device);
    const auto it = d->connectors.find(device);
    if (it == d->connectors.end()) {
        if (device)
            qCDebug(lcCm).noquote().nospace()
                << "Device " << device->uuid().toString() << " is not connected";
        return;
    }
    // The list is copied and the entry erased before the loop, so the device counts as unconnected
    // even if a connector reacts during disconnectDevice.
    const QList<AbstractDeviceConnector*> list = it.value();
    d->connectors.erase(it);
    for (AbstractDeviceConnector* connector : list)
        connector->disconnectDevice();
}
