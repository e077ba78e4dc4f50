/*
 * Private data of PropertyDeviceData; it adds no members to DeviceDataPrivate.
 */
#pragma once

#include "device/devicedata_p.h"
#include "device/propertydevicedata.h"

class PropertyDeviceDataPrivate : public DeviceDataPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(PropertyDeviceData)
public:
    PropertyDeviceDataPrivate() = default;
};
