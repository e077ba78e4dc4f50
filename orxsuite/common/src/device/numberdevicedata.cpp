/*
 * Registers NumberDeviceData* as a meta-type at load and builds the node as a ParameterDeviceData
 * with content type "NumberDeviceData".
 */
#include "device/numberdevicedata.h"

namespace {
const int numberTypeId = qRegisterMetaType<NumberDeviceData*>("NumberDeviceData*");
} // namespace

NumberDeviceData::NumberDeviceData(const QVariantMap& meta, DeviceData* parent, StoragesList storages)
    : ParameterDeviceData(meta, parent, storages, QStringLiteral("NumberDeviceData"))
{}

NumberDeviceData::~NumberDeviceData() = default;
