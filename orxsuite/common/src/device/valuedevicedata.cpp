/*
 * Registers ValueDeviceData* as a meta-type at load and builds the node as a ParameterDeviceData
 * with content type "ValueDeviceData".
 */
#include "device/valuedevicedata.h"

namespace {
const int valueTypeId = qRegisterMetaType<ValueDeviceData*>("ValueDeviceData*");
} // namespace

ValueDeviceData::ValueDeviceData(const QVariantMap& meta, DeviceData* parent, StoragesList storages)
    : ParameterDeviceData(meta, parent, storages, QStringLiteral("ValueDeviceData"))
{}

ValueDeviceData::~ValueDeviceData() = default;
