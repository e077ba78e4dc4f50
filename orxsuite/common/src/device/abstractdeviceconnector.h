#pragma once

#include <functional>

#include <QList>
#include <QMap>
#include <QObject>
#include <QScopedPointer>

#include "device/types.h"

class AbstractDevice;
class AbstractDeviceConnectorPrivate;

// Base of the connectors that talk to one device over one channel. Each concrete class has an
// invocable constructor taking only the parent and registers itself once at program start
// (AbstractDeviceConnector::Registration); connectors are created by type from that registry.
class AbstractDeviceConnector : public QObject
{
    Q_OBJECT
public:
    using TypeFunction = std::function<Types::DeviceConnectorType()>;
    using Registry = QMap<const QMetaObject*, TypeFunction>;

    ~AbstractDeviceConnector() override;

    virtual void connectDevice() = 0;
    virtual void disconnectDevice() = 0;
    // The base reports initialized() at once.
    virtual void initialize();

    AbstractDevice* device() const;
    Types::DeviceConnectionState connectionState() const;

    static void setDevice(AbstractDeviceConnector* connector, AbstractDevice* device);
    static void registerType(const QMetaObject* metaObject, TypeFunction typeFunction);
    // The type of the object's most derived class; -1 for a class that was never registered.
    static int connectorType(const QObject* connector);
    // One new connector per registered class whose type is requested; nothing is started.
    static QList<AbstractDeviceConnector*> create(const QList<int>& types, AbstractDevice* device,
                                                  QObject* parent);

    // Registers a connector class when the program starts: one static object per class.
    template <typename T> struct Registration
    {
        explicit Registration(Types::DeviceConnectorType type)
        {
            AbstractDeviceConnector::registerType(&T::staticMetaObject, [type] { return type; });
        }
    };

    // For tests: the registry as it is, and a way to put it back.
    static Registry registrySnapshot();
    static void restoreRegistry(const Registry& registry);

signals:
    void connectionStateChanged(Types::DeviceConnectionState state);
    void initialized();

protected:
    AbstractDeviceConnector(AbstractDeviceConnectorPrivate& dd, QObject* parent);
    void setConnectionState(const Types::DeviceConnectionState& state);

    QScopedPointer<AbstractDeviceConnectorPrivate> const d_ptr;

private:
    Q_DECLARE_PRIVATE(AbstractDeviceConnector)
};
