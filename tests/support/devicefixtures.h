#pragma once

#include <functional>

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "device/abstractdevice.h"

class Device;

// Threads of device workers in this process, by their names.
int deviceWorkerThreads();
// Starts the device and waits until its trees are up (30 s at most).
bool startAndWait(Device& device);
// Runs one of a device's map reads and waits for its answer; empty with a warning after 30 s.
QVariantMap readTree(const std::function<void(QObject*, AbstractDevice::MapCallback)>& read);
// Reads one value of the device and waits for its answer; invalid with a warning after 30 s.
QVariant readValue(Device& device, const QString& path);
// The uuids of the devices the "Orxlink" store lists, as committed: a running connector's store
// can be read too. Empty when the store does not open in 30 s.
QStringList listedDevices();
// Lists this many new device uuids in the "Orxlink" store, as a connector that ran before would
// have; false when the store does not open in 30 s or does not hold the list.
bool seedListedDevices(int count);
