#pragma once

#include <memory>

#include "mapping/abstractmapper.h"

class MapperQueuePrivate;

// Runs its mappers as one: first to last, except mapTransaction, which runs last to first (the
// parameters become property transactions before the alarm mapper sees them). The queue does not
// own the mappers in its list; a mapper that is destroyed drops out of it.
class MapperQueue : public AbstractMapper
{
    Q_OBJECT
public:
    explicit MapperQueue(QObject* parent = nullptr);
    ~MapperQueue() override;

    int count() const;

public slots:
    QVariantMap mapMeta(const QVariantMap& data) override;
    QVariantMap mapValue(const QVariantMap& data) override;
    QVariantMap mapTransaction(const QVariantMap& data) override;
    QVariantMap mapTransactionState(const QVariantMap& data) override;
    QVariantMap mapTransactionRead(const QVariantMap& data) override;

    // Adds mapper at the end (again, when it is already listed); null is ignored.
    void append(AbstractMapper* mapper);

private:
    std::unique_ptr<MapperQueuePrivate> const d;
};
