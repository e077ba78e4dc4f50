#pragma once

#include <QMetaType>
#include <QVariantMap>

// Network settings to be written to one device through the discovery protocol, keyed by
// "mac", "addr1", "dhcp", "gateway", "mask1", "location", "syslog" and "syslog_port".
using DeviceEnetsSettings = QVariantMap;
