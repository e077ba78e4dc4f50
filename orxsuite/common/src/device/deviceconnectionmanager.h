#pragma once

#include <functional>
#include <memory>

#include <QObject>

class AbstractDevice;
class AbstractDeviceConnector;
class DeviceConnectionManagerPrivate;

// Gives each device the connectors its reference number calls for and passes their connection
// states to the device. Lives on the main thread.
class DeviceConnectionManager : public QObject
{
    Q_OBJECT
public:
    explicit DeviceConnectionManager(QObject* parent = nullptr);
    ~DeviceConnectionManager() override;

public slots:
    // Returns at once; func, when given, sees each new connector before it is wired and initialised.
    void connect(AbstractDevice* device, std::function<void(AbstractDeviceConnector*)> func);
    void connect(AbstractDevice* device);
    // Connectors still setting up start nothing for the device until it is connected again. The
    // connectors of a device are deleted when the device is.
    void disconnect(AbstractDevice* device);

private:
    std::unique_ptr<DeviceConnectionManagerPrivate> const d;
};
