#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "device/devicedatamodset.h"

// Reads what the cloud sends the device sync: GraphQL replies (status and the reply object), the
// configuration texts inside them and the messages pushed to subscriptions. Pure functions: they
// keep no state, log nothing and take any shape without harm; the caller logs.
class SyncReplyParser
{
public:
    struct Registration
    {
        QString id; // empty: the registration failed
        DeviceDataModSet times = DeviceDataModSet();
    };
    // reply["data"]["registerThing"]: its "id" and modification times, with status 200.
    static Registration registration(int status, const QVariantMap& reply);

    enum class WriteOutcome
    {
        Written,  // the cloud's time
        TooLarge, // 413 for a body over the limit: the caller takes the current time
        NoTime,   // accepted without a time: nothing to do
        Invalid   // sent again with the next collect
    };
    // The cloud takes no write body larger than this (10 MB).
    static constexpr qint64 writeLimitBytes = 10 * 1000 * 1000;
    struct WriteResult
    {
        WriteOutcome outcome = WriteOutcome::Invalid;
        qint64 time = 0;
    };
    // The reply to a segment write of the mutation whose request body had bodySize bytes. A 413
    // for a body within the limit (from a gateway, say) is no reason to give the values up.
    static WriteResult writeResult(int status, const QVariantMap& reply, const QString& mutation,
                                   qint64 bodySize);

    // The configuration in reply["data"][field] (a JSON text; "{}" when the field is missing) as a
    // map; empty when the text is not a JSON object.
    static QVariantMap configuration(const QVariantMap& reply, const QString& field);
    static QVariantMap parseConfiguration(const QVariant& text);
    // The "interval" of the PCB_SN and of the DEV_SN property's config; invalid where missing.
    static QVariant interval(const QVariantMap& config, const QString& property);

    // The id in a deletion message; empty when there is none.
    static QString deletedThing(const QVariantMap& message);

    enum class ChangeOutcome
    {
        Ignored,       // not a new request
        NoValues,      // "no values for writing"
        NoTransaction, // "transaction id is empty"
        NoValidValues, // "no correct values for writing "
        Transaction
    };
    struct Change
    {
        ChangeOutcome outcome = ChangeOutcome::Ignored;
        // {"deviceData": {"children": changes, "transaction": {"id", "state": "Pending"}}}
        QVariantMap tree;
        // Names skipped for an empty path segment.
        QStringList badNames;
        // Names skipped for having more than MaxNameSegments segments.
        QStringList deepNames;
    };
    // More segments than the name of any value in a device tree has.
    static constexpr int MaxNameSegments = 32;
    // A configuration-change message; nowMs stamps the confirmation of a message.
    static Change configurationChange(const QVariantMap& message, qint64 nowMs);
    // True for a name with an empty path segment ("a..b", ".a", "a.").
    static bool hasEmptySegment(const QString& name);
    // True for a name with more than MaxNameSegments segments.
    static bool isTooDeep(const QString& name);
};
