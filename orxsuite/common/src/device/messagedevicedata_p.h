#pragma once

#include "device/messagedevicedata.h"
#include "device/tabledevicedata_p.h"

class MessageDeviceDataPrivate : public TableDeviceDataPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(MessageDeviceData)
public:
    MessageDeviceDataPrivate() = default;

    // Closes every open message; a failure is logged.
    void allClear();
    // Warns when messages inserted up to lastStamp are still open after an all-clear.
    void checkAllClear(qint64 lastStamp);
};
