#pragma once

#include <QObject>

#include "device/abstractdeviceconnector.h"

class DeviceConnectorJsonPrivate;

// The connector of the devices that are reached through their JSON interface: it only reports its
// connection state.
class DeviceConnectorJson : public AbstractDeviceConnector
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit DeviceConnectorJson(QObject* parent = nullptr);
    ~DeviceConnectorJson() override;

    void connectDevice() override;
    void disconnectDevice() override;

private:
    Q_DECLARE_PRIVATE(DeviceConnectorJson)
};
