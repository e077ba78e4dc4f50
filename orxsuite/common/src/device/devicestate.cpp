/*
 * Keeps a device's discovery flag and its per-connector connection states behind a private
 * pointer. The slot records each report by overwriting that connector type's earlier state.
 */
#include "device/devicestate.h"

class DeviceStatePrivate
{
public:
    bool discovered = false;
    QMap<Types::DeviceConnectorType, Types::DeviceConnectionState> connectionStates;
};

DeviceState::DeviceState(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<DeviceStatePrivate>())
{}

DeviceState::~DeviceState() = default;

bool DeviceState::isDiscovered() const
{
    return d->discovered;
}

void DeviceState::setDiscovered(const bool& discovered)
{
    d->discovered = discovered;
}

QMap<Types::DeviceConnectorType, Types::DeviceConnectionState> DeviceState::connectionStates() const
{
    return d->connectionStates;
}

void DeviceState::connectionStateChanged(Types::DeviceConnectorType connector,
                                         Types::DeviceConnectionState state)
{
    // insert replaces any earlier state of the same connector type, so the map holds at most one
    // entry per type.
    d->connectionStates.insert(connector, state);
}
