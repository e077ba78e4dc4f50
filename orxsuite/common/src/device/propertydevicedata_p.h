#pragma once

#include "device/devicedata_p.h"

class PropertyDeviceDataPrivate : public DeviceDataPrivate
{
    Q_OBJECT
public:
    PropertyDeviceDataPrivate() = default;
};
