#pragma once

#include <memory>

#include <QObject>
#include <QVariantMap>

#include "mapping/parametermapping.h"

class ParameterMappingBehavior;
class MappingRecipePrivate;

// One table entry with a behaviour per mapper slot. A slot without a behaviour returns its
// input; the behaviours become children of the recipe.
class MappingRecipe : public QObject
{
    Q_OBJECT
public:
    explicit MappingRecipe(const ParameterMapping& mapping, QObject* parent = nullptr);
    ~MappingRecipe() override;

    virtual QVariantMap mapMeta(const QVariantMap& data);
    virtual QVariantMap mapValue(const QVariantMap& data);
    virtual QVariantMap mapTransaction(const QVariantMap& data);
    virtual QVariantMap mapTransactionState(const QVariantMap& data);
    virtual QVariantMap mapTransactionRead(const QVariantMap& data);

    // Each setter replaces (and deletes) the slot's earlier behaviour.
    void setMetaBehavior(ParameterMappingBehavior* behavior);
    void setValueBehavior(ParameterMappingBehavior* behavior);
    void setTransactionBehavior(ParameterMappingBehavior* behavior);
    void setTransactionReadBehavior(ParameterMappingBehavior* behavior);
    void setTransactionResultBehavior(ParameterMappingBehavior* behavior);

    ParameterMappingBehavior* metaBehavior() const;
    ParameterMappingBehavior* valueBehavior() const;
    ParameterMappingBehavior* transactionBehavior() const;
    ParameterMappingBehavior* transactionReadBehavior() const;
    ParameterMappingBehavior* transactionResultBehavior() const;

    // The recipe's copy of the entry, with the property selected so far.
    ParameterMapping mapping() const;

private:
    std::unique_ptr<MappingRecipePrivate> const d;
};
