#pragma once

#include <functional>

#include <QMetaType>

#include "device/collectresult.h"

class Device;

// Answers of the device registry. Registered with the meta-type system under these names when
// the library is loaded, so they can travel through queued invocations.
using collectCallback = std::function<void(CollectResult)>;
// Null when nothing matched.
using deviceCallback = std::function<void(Device*)>;
using deviceCountCallback = std::function<void(const int&)>;
// A search that ended at its deadline without a match: some device did not answer.
using timeoutCallback = std::function<void()>;

Q_DECLARE_METATYPE(collectCallback)
Q_DECLARE_METATYPE(deviceCallback)
Q_DECLARE_METATYPE(deviceCountCallback)
Q_DECLARE_METATYPE(timeoutCallback)
