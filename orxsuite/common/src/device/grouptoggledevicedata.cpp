/*
 * Registers the GroupToggleDeviceData pointer meta-type when loaded and constructs the node as
 * ParameterDeviceData under the name GroupToggleDeviceData.
 */
#include "device/grouptoggledevicedata.h"

namespace {
const int groupToggleTypeId = qRegisterMetaType<GroupToggleDeviceData*>("GroupToggleDeviceData*");
} // namespace

GroupToggleDeviceData::GroupToggleDeviceData(const QVariantMap& meta, DeviceData* parent,
                                             StoragesList storages)
    : ParameterDeviceData(meta, parent, storages, QStringLiteral("GroupToggleDeviceData"))
{}

GroupToggleDeviceData::~GroupToggleDeviceData() = default;
