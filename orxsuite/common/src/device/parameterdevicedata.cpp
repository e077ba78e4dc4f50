/*
 * Builds parameter nodes on a ParameterDeviceDataPrivate and passes storage reads and writes to
 * the value-record helpers of DeviceDataPrivate. Subclasses supply either a content type or their
 * own private data.
 */
#include "device/parameterdevicedata.h"

#include "device/parameterdevicedata_p.h"

namespace {
const int parameterTypeId = qRegisterMetaType<ParameterDeviceData*>("ParameterDeviceData*");
} // namespace

ParameterDeviceData::ParameterDeviceData(const QVariantMap& meta, DeviceData* parent, StoragesList storages,
                                         const QString& contentType)
    : ParameterDeviceData(*new ParameterDeviceDataPrivate, meta, parent, storages, contentType)
{}

// Used by subclasses that bring their own private data derived from ParameterDeviceDataPrivate.
ParameterDeviceData::ParameterDeviceData(ParameterDeviceDataPrivate& dd, const QVariantMap& meta,
                                         DeviceData* parent, const StoragesList& storages,
                                         const QString& contentType)
    : DeviceData(dd, meta, parent, storages, contentType)
{}

ParameterDeviceData::~ParameterDeviceData() = default;

QVariant ParameterDeviceData::readStorage(const QDateTime& since)
{
    Q_D(ParameterDeviceData);
    return d->readValueRecord(since);
}

void ParameterDeviceData::writeStorage(const QVariant& value)
{
    Q_D(ParameterDeviceData);
    d->writeValueRecord(value);
}
