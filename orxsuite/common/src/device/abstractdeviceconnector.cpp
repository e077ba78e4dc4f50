/*
 * Keeps the connector's device pointer and connection state in the private object. A process-wide
 * registry maps each concrete class's meta-object to a function giving its connector type.
 * Registration objects fill the registry at start. connectorType looks an object's class up there,
 * and create instantiates every registered class whose type is requested.
 */
#include "device/abstractdeviceconnector.h"

#include <QMetaObject>

#include "device/abstractdeviceconnector_p.h"

namespace {
// Filled during static initialisation and read afterwards; no lock.
AbstractDeviceConnector::Registry& registry()
{
    // The registry is a function-local static built on first use, so Registration objects in any
    // translation unit find it whatever the static initialisation order.
    static AbstractDeviceConnector::Registry map;
    return map;
}
} // namespace

AbstractDeviceConnector::AbstractDeviceConnector(AbstractDeviceConnectorPrivate& dd, QObject* parent)
    : QObject(parent)
    , d_ptr(&dd)
{}

AbstractDeviceConnector::~AbstractDeviceConnector() = default;

void AbstractDeviceConnector::initialize()
{
    emit initialized();
}

AbstractDevice* AbstractDeviceConnector::device() const
{
    Q_D(const AbstractDeviceConnector);
    return d->device.data();
}

Types::DeviceConnectionState AbstractDeviceConnector::connectionState() const
{
    Q_D(const AbstractDeviceConnector);
    return d->connectionState;
}

void AbstractDeviceConnector::setConnectionState(const Types::DeviceConnectionState& state)
{
    Q_D(AbstractDeviceConnector);
    // connectionStateChanged fires only on a real change.
    if (d->connectionState == state)
        return;
    d->connectionState = state;
    emit connectionStateChanged(state);
}

void AbstractDeviceConnector::setDevice(AbstractDeviceConnector* connector, AbstractDevice* device)
{
    if (!connector)
        return;
    // Goes through d_func because the method is static; the QPointer reads null once the device is
    // deleted.
    connector->d_func()->device = device;
}

void AbstractDeviceConnector::registerType(const QMetaObject* metaObject, TypeFunction typeFunction)
{
    registry().insert(metaObject, std::move(typeFunction));
}

int AbstractDeviceConnector::connectorType(const QObject* connector)
{
    if (!connector)
        return -1;
    const Registry& map = registry();
    // The lookup uses the exact meta-object, so an unregistered subclass of a registered class
    // gives -1.
    const auto it = map.constFind(connector->metaObject());
    return it == map.constEnd() ? -1 : static_cast<int>(it.value()());
}

QList<AbstractDeviceConnector*> AbstractDeviceConnector::create(const QList<int>& types,
                                                                AbstractDevice* device, QObject* parent)
{
    QList<AbstractDeviceConnector*> result;
    // The loop runs over a copy, so a registration made while a connector is constructed does not
    // disturb it.
    const Registry copy = registry();
    for (auto it = copy.constBegin(); it != copy.constEnd(); ++it) {
        if (!types.contains(static_cast<int>(it.value()())))
            continue;
        // This needs a Q_INVOKABLE constructor taking QObject*; objects of other types are deleted
        // and skipped. Results come in QMap key order, which is meta-object address order, not
        // registration order.
        QObject* object = it.key()->newInstance(Q_ARG(QObject*, parent));
        auto* connector = qobject_cast<AbstractDeviceConnector*>(object);
        if (!connector) {
            delete object;
            continue;
        }
        setDevice(connector, device);
        result.append(connector);
    }
    return result;
}

AbstractDeviceConnector::Registry AbstractDeviceConnector::registrySnapshot()
{
    return registry();
}

void AbstractDeviceConnector::restoreRegistry(const Registry& saved)
{
    registry() = saved;
}
