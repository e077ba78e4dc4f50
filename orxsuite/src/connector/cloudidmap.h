#pragma once

#include <QHash>
#include <QPointer>
#include <QString>

class Device;

// Which device holds which cloud id, as the main object learns it (registrations, the devices'
// configurations): an answer of the cloud finds its device without reading every device's
// configuration. A device that is gone is not found.
class CloudIdMap
{
public:
    // Null when the id is unknown or its device is gone.
    Device* device(const QString& cloudId) const;
    // An empty id is not kept; the device's earlier id is forgotten.
    void insert(const QString& cloudId, Device* device);
    void removeDevice(const Device* device);
    // The organisation changed: no id holds any more.
    void clear();

private:
    QHash<QString, QPointer<Device>> m_devices;
    QHash<const Device*, QString> m_ids;
};
