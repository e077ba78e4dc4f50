#pragma once

#include <QList>
#include <QStringList>
#include <QVariantMap>

#include "device/deviceread.h"

// The result of a collection over the device registry.
struct CollectResult
{
    // From {"unregistered": [ids], "registered": {id: data, ...}}; every read is stamped with
    // the UTC time at which it is made.
    explicit CollectResult(const QVariantMap& map = {});

    // Devices without a cloud id (braced uuids).
    QStringList unregistered;
    // One read per device with a cloud id, keyed by that id.
    QList<DeviceRead> registered;
};
