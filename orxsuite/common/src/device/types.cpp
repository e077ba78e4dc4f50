#include "device/types.h"

#include <QMetaType>

namespace {
// Registered when the library loads, before any queued signal can carry them.
const int registered = [] {
    qRegisterMetaType<Types::DeviceConnectorType>("Types::DeviceConnectorType");
    qRegisterMetaType<Types::DeviceConnectionState>("Types::DeviceConnectionState");
    return 0;
}();
} // namespace
