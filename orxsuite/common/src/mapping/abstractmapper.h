#pragma once

#include <QObject>
#include <QVariantMap>

// A step of the mapper queue: takes a device data tree and returns it with nodes added or changed.
class AbstractMapper : public QObject
{
    Q_OBJECT
public:
    explicit AbstractMapper(QObject* parent = nullptr);
    ~AbstractMapper() override;

    // The meta-value tree of an initial read.
    virtual QVariantMap mapMeta(const QVariantMap& data) = 0;
    // A value tree of an initial read or an update.
    virtual QVariantMap mapValue(const QVariantMap& data) = 0;
    // A transaction tree with pending changes.
    virtual QVariantMap mapTransaction(const QVariantMap& data) = 0;
    // A transaction tree with new property states.
    virtual QVariantMap mapTransactionState(const QVariantMap& data) = 0;
    // A transaction tree about to be read back; unchanged unless a mapper overrides it.
    virtual QVariantMap mapTransactionRead(const QVariantMap& data);
};
