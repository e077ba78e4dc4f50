/*
 * Builds a DeviceRead from a one-entry {device id: data} map and logs a warning when that map is
 * empty or has several entries. data() strips empty values on each call.
 */
#include "device/deviceread.h"

#include <QLoggingCategory>

#include "device/mappinghelper.h"

Q_LOGGING_CATEGORY(lcDeviceRead, "orxlink.deviceManager.deviceRead")

DeviceRead::DeviceRead(const QDateTime& time, const QVariantMap& data)
    : m_time(time)
{
    if (data.isEmpty()) {
        qCWarning(lcDeviceRead) << "Trying to create DeviceRead without data!";
        return;
    }
    if (data.size() > 1)
        qCWarning(lcDeviceRead) << "Trying to create DeviceRead with data for more than one device!"
                                << data.keys();

    // With several entries, the first one in key order is kept and the others are dropped. Empty
    // input leaves both the id and the data empty.
    const auto first = data.cbegin();
    m_id = first.key();
    m_data = first.value().toMap();
}

QVariantMap DeviceRead::data() const
{
    return MappingHelper::removeEmpty(m_data);
}
