/*
 * Sets the connection state of JSON-interface devices at once, with no I/O; a static Registration
 * object ties this connector type to Types::Json.
 */
#include "enets/deviceconnectorjson.h"

#include "device/abstractdeviceconnector_p.h"

class DeviceConnectorJsonPrivate : public AbstractDeviceConnectorPrivate
{
public:
    using AbstractDeviceConnectorPrivate::AbstractDeviceConnectorPrivate;
};

namespace {
const AbstractDeviceConnector::Registration<DeviceConnectorJson> registration(Types::Json);
} // namespace

DeviceConnectorJson::DeviceConnectorJson(QObject* parent)
    : AbstractDeviceConnector(*new DeviceConnectorJsonPrivate(this), parent)
{}

DeviceConnectorJson::~DeviceConnectorJson() = default;

void DeviceConnectorJson::connectDevice()
{
    // There is no transport to open, so the state changes straight away.
    setConnectionState(Types::Connected);
}

void DeviceConnectorJson::disconnectDevice()
{
    setConnectionState(Types::Disconnected);
}
