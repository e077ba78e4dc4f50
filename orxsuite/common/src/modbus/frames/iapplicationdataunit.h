#pragma once

#include <QByteArray>

#include "protocoldataunit.h"

// A Modbus frame: a protocol data unit with the header of its transport.
class IApplicationDataUnit
{
public:
    virtual ~IApplicationDataUnit() = default;
    virtual void setPdu(const ProtocolDataUnit& pdu) = 0;
    virtual ProtocolDataUnit pdu() const = 0;
    virtual QByteArray toByteArray() const = 0;
};
