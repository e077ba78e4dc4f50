/*
 * Registers OptionDeviceData* as a meta-type at load and builds the node as a ParameterDeviceData
 * with content type "OptionDeviceData".
 */
#include "device/optiondevicedata.h"

namespace {
const int optionTypeId = qRegisterMetaType<OptionDeviceData*>("OptionDeviceData*");
} // namespace

OptionDeviceData::OptionDeviceData(const QVariantMap& meta, DeviceData* parent, StoragesList storages)
    : ParameterDeviceData(meta, parent, storages, QStringLiteral("OptionDeviceData"))
{}

OptionDeviceData::~OptionDeviceData() = default;
