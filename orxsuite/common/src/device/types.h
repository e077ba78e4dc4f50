#pragma once

#include <QMetaType>

// Enumerations shared by the device model, the connectors and the managers. Registered as
// meta-types when the library loads: they travel in queued signals.
namespace Types {
enum DeviceConnectorType
{
    Enets = 0,
    Json = 1,
    Modbus = 2,
};

enum DeviceConnectionState
{
    Connecting = 0,
    Connected = 1,
    Disconnected = 2,
    ConnectionError = 3,
};
} // namespace Types

Q_DECLARE_METATYPE(Types::DeviceConnectorType)
Q_DECLARE_METATYPE(Types::DeviceConnectionState)
