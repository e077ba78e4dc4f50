#pragma once

#include <memory>

#include "mapping/abstractmapper.h"

class AlarmMapperPrivate;

// Turns a device's alarm properties ("Alarm", "Alarm_Signature", "Alarm_Action", "Alarm_Msg")
// into its message node, and a confirmation of a message into a write of 0 to "Alarm_Action".
class AlarmMapper : public AbstractMapper
{
    Q_OBJECT
public:
    explicit AlarmMapper(QObject* parent = nullptr);
    ~AlarmMapper() override;

    // Adds the "messages" node when the device has the four alarm properties.
    QVariantMap mapMeta(const QVariantMap& data) override;
    // Writes the message record once two consecutive updates agree on it.
    QVariantMap mapValue(const QVariantMap& data) override;
    // A pending messages transaction becomes an "Alarm_Action" transaction with value 0.
    QVariantMap mapTransaction(const QVariantMap& data) override;
    // Copies the "Alarm_Action" transaction's state to the messages transaction.
    QVariantMap mapTransactionState(const QVariantMap& data) override;

    // The message record of a value tree: "code", "level", "confirmable" and "msg".
    static QVariantMap messageRecord(const QVariantMap& data);
    static QString importanceName(int importance);

private:
    std::unique_ptr<AlarmMapperPrivate> const d;
};
