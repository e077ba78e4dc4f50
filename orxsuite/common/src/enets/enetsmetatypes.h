#pragma once

#include <QMetaType>

#include "enets/deviceenetssettings.h"
#include "enets/enetsinformation.h"
#include "helpers/stringtypes.h"

// Registers the discovery value types under their own names ("EnetsInformation", "StringMap",
// "StringFilter", "DeviceEnetsSettings") for queued signals and invocations.
void registerEnetsMetaTypes();
