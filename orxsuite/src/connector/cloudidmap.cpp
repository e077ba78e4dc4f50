/*
 * Keeps two hashes in step, id to device and device to id, so each device holds at most one id and
 * each id at most one device; insert() clears both sides before linking.
 */
#include "cloudidmap.h"

#include "device/device.h"

Device* CloudIdMap::device(const QString& cloudId) const
{
    return m_devices.value(cloudId).data();
}

void CloudIdMap::insert(const QString& cloudId, Device* device)
{
    if (!device)
        return;
    removeDevice(device);
    if (cloudId.isEmpty())
        return;
    // An id moved to another device leaves that one without it.
    m_ids.remove(m_devices.value(cloudId).data());
    m_devices.insert(cloudId, device);
    m_ids.insert(device, cloudId);
}

void CloudIdMap::removeDevice(const Device* device)
{
    const auto it = m_ids.find(device);
    if (it == m_ids.end())
        return;
    m_devices.remove(it.value());
    m_ids.erase(it);
}

void CloudIdMap::clear()
{
    m_devices.clear();
    m_ids.clear();
}
