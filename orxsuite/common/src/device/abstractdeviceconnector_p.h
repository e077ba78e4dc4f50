/*
 * Data shared by every connector. The state starts Disconnected, and the device is held in a
 * QPointer so it reads null after deletion.
 */
#pragma once

#include <QPointer>

#include "device/abstractdevice.h"
#include "device/abstractdeviceconnector.h"

class AbstractDeviceConnectorPrivate
{
    Q_DECLARE_PUBLIC(AbstractDeviceConnector)
public:
    explicit AbstractDeviceConnectorPrivate(AbstractDeviceConnector* q)
        : q_ptr(q)
    {}
    virtual ~AbstractDeviceConnectorPrivate() = default;

    Types::DeviceConnectionState connectionState = Types::Disconnected;
    QPointer<AbstractDevice> device;
    AbstractDeviceConnector* const q_ptr;
};
