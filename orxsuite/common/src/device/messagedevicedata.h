#pragma once

#include <functional>

#include "device/tabledevicedata.h"
#include "helpers/contextcallback.h"

class MessageDeviceDataPrivate;

// The device's messages, one row each in the table of the node (columns "code", "level", "msg",
// "confirmable", "id", "tAdd", "tConf", "tRem"). A new message gets an id and its arrival time;
// the all-clear (code "0x0") closes every open message instead of being stored.
class MessageDeviceData : public TableDeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit MessageDeviceData(const QVariantMap& meta = QVariantMap(),
                                           DeviceData* parent = nullptr,
                                           StoragesList storages = StoragesList());
    ~MessageDeviceData() override;

    void writeStorage(const QVariant& value) override;
    // "message": rows are read as {"message": row}.
    QString tableName() const override;

    // Sets "tConf" of the message {"id": id, "tConf": milliseconds since the epoch as text}. The
    // callback runs through target (made by the caller in its own thread), after this returns,
    // with true when a row changed; it is dropped when the target's context is gone.
    Q_INVOKABLE void confirm(const ContextCallback& target, std::function<void(QVariant&)> callback,
                             const QVariantMap& message);

protected:
    MessageDeviceData(MessageDeviceDataPrivate& dd, const QVariantMap& meta, DeviceData* parent,
                      const StoragesList& storages);

private:
    Q_DECLARE_PRIVATE(MessageDeviceData)
};
