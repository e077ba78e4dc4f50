/*
 * Private data of ParameterDeviceData; it adds no members to DeviceDataPrivate.
 */
#pragma once

#include "device/devicedata_p.h"
#include "device/parameterdevicedata.h"

class ParameterDeviceDataPrivate : public DeviceDataPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(ParameterDeviceData)
public:
    ParameterDeviceDataPrivate() = default;
};
