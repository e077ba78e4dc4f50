#pragma once

#include <QList>
#include <QMetaType>

#include "enets/deviceenetssettings.h"
#include "enets/enetsinformation.h"
#include "helpers/networkinterfacedescriptor.h"
#include "helpers/stringtypes.h"

Q_DECLARE_METATYPE(NetworkInterfaceDescriptor)

// Registers the discovery value types under their own names ("EnetsInformation", "StringMap",
// "StringFilter", "DeviceEnetsSettings") for queued signals and invocations.
void registerEnetsMetaTypes();
