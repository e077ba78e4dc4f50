/*
 * Registers the GroupDeviceData pointer meta-type when loaded and constructs the node as
 * ParameterDeviceData under its class name.
 */
#include "device/groupdevicedata.h"

namespace {
const int groupTypeId = qRegisterMetaType<GroupDeviceData*>("GroupDeviceData*");
} // namespace

GroupDeviceData::GroupDeviceData(const QVariantMap& meta, DeviceData* parent, StoragesList storages)
    : ParameterDeviceData(meta, parent, storages, QStringLiteral("GroupDeviceData"))
{}

GroupDeviceData::~GroupDeviceData() = default;
