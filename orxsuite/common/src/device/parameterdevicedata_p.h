#pragma once

#include "device/devicedata_p.h"

class ParameterDeviceDataPrivate : public DeviceDataPrivate
{
    Q_OBJECT
public:
    ParameterDeviceDataPrivate() = default;
};
