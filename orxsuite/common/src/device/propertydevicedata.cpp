/*
 * Builds raw property nodes with the fixed content type "PropertyDeviceData" and passes reads and
 * writes to the same value-record helpers of DeviceDataPrivate that ParameterDeviceData uses.
 */
#include "device/propertydevicedata.h"

#include "device/propertydevicedata_p.h"

namespace {
const int propertyTypeId = qRegisterMetaType<PropertyDeviceData*>("PropertyDeviceData*");
} // namespace

PropertyDeviceData::PropertyDeviceData(const QVariantMap& meta, DeviceData* parent, StoragesList storages)
    : PropertyDeviceData(*new PropertyDeviceDataPrivate, meta, parent, storages)
{}

// Unlike ParameterDeviceData, subclasses cannot set the content type; both constructors give
// "PropertyDeviceData".
PropertyDeviceData::PropertyDeviceData(PropertyDeviceDataPrivate& dd, const QVariantMap& meta,
                                       DeviceData* parent, const StoragesList& storages)
    : DeviceData(dd, meta, parent, storages, QStringLiteral("PropertyDeviceData"))
{}

PropertyDeviceData::~PropertyDeviceData() = default;

QVariant PropertyDeviceData::readStorage(const QDateTime& since)
{
    Q_D(PropertyDeviceData);
    return d->readValueRecord(since);
}

void PropertyDeviceData::writeStorage(const QVariant& value)
{
    Q_D(PropertyDeviceData);
    d->writeValueRecord(value);
}
