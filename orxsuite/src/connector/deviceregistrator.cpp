#include "deviceregistrator.h"

#include "device/device.h"
#include "legacycloudmanager.h"

DeviceRegistrator::DeviceRegistrator(LegacyCloudManager* cloud, Device* device)
    : QObject(device)
    , m_cloud(cloud)
    , m_device(device)
{
}

DeviceRegistrator::~DeviceRegistrator() = default;

// Filled in with the device sync.
void DeviceRegistrator::registerThing() {}
