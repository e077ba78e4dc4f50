#pragma once

#include <memory>

#include <QVector>

#include "mapping/abstractmapper.h"

class MappingRecipe;
class ParameterConfigMapperPrivate;

// Maps a Modbus device's properties to the cloud parameters of its data tree and back. mapMeta
// builds one recipe per applicable table entry; every slot then runs the recipes in table order.
// Before the first mapMeta every slot returns its input.
class ParameterConfigMapper : public AbstractMapper
{
    Q_OBJECT
public:
    explicit ParameterConfigMapper(QObject* parent = nullptr);
    ~ParameterConfigMapper() override;

    // Replaces the recipes of an earlier call.
    QVariantMap mapMeta(const QVariantMap& data) override;
    QVariantMap mapValue(const QVariantMap& data) override;
    QVariantMap mapTransaction(const QVariantMap& data) override;
    QVariantMap mapTransactionState(const QVariantMap& data) override;
    QVariantMap mapTransactionRead(const QVariantMap& data) override;

    // The recipes of the last mapMeta, owned by the mapper.
    QVector<MappingRecipe*> recipes() const;

private:
    std::unique_ptr<ParameterConfigMapperPrivate> const d;
};
