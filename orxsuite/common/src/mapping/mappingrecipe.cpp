/*
 * Binds one mapping table entry to up to five behaviours, one per mapping stage. Each map method
 * passes the recipe's own copy of the entry, together with the tree, to that stage's behaviour, or
 * returns the tree untouched when the slot is empty. A setter makes the recipe the parent of the
 * new behaviour and deletes the one it replaces. The slots are QPointers, so a behaviour deleted
 * elsewhere leaves its slot empty instead of dangling.
 */
#include "mapping/mappingrecipe.h"

#include <QPointer>

#include "mapping/parametermappingbehavior.h"

class MappingRecipePrivate
{
public:
    explicit MappingRecipePrivate(const ParameterMapping& mapping)
        : mapping(mapping)
    {}

    QPointer<ParameterMappingBehavior> metaBehavior;
    QPointer<ParameterMappingBehavior> valueBehavior;
    QPointer<ParameterMappingBehavior> transactionBehavior;
    QPointer<ParameterMappingBehavior> transactionReadBehavior;
    QPointer<ParameterMappingBehavior> transactionResultBehavior;
    // All five stages share this copy. map receives it by non-const reference, so changes a
    // behaviour makes to it are seen by later calls.
    ParameterMapping mapping;
};

namespace {

void replaceBehavior(QPointer<ParameterMappingBehavior>& slot, ParameterMappingBehavior* behavior,
                     QObject* owner)
{
    // Setting the same behaviour again must not delete it. Without this check the object would be
    // deleted and then stored in the slot.
    if (slot == behavior)
        return;
    // Deleting through an empty QPointer does nothing. If one behaviour sits in two slots,
    // replacing either slot deletes it, and the other slot then reads null.
    delete slot.data();
    slot = behavior;
    // With the recipe as parent, the behaviour is deleted together with the recipe. A null
    // behaviour simply empties the slot.
    if (behavior)
        behavior->setParent(owner);
}

} // namespace

MappingRecipe::MappingRecipe(const ParameterMapping& mapping, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<MappingRecipePrivate>(mapping))
{}

MappingRecipe::~MappingRecipe() = default;

QVariantMap MappingRecipe::mapMeta(const QVariantMap& data)
{
    return d->metaBehavior ? d->metaBehavior->map(d->mapping, data) : data;
}

QVariantMap MappingRecipe::mapValue(const QVariantMap& data)
{
    return d->valueBehavior ? d->valueBehavior->map(d->mapping, data) : data;
}

QVariantMap MappingRecipe::mapTransaction(const QVariantMap& data)
{
    return d->transactionBehavior ? d->transactionBehavior->map(d->mapping, data) : data;
}

QVariantMap MappingRecipe::mapTransactionState(const QVariantMap& data)
{
    // The state stage is served by the behaviour stored as the transaction result behaviour.
    return d->transactionResultBehavior ? d->transactionResultBehavior->map(d->mapping, data) : data;
}

QVariantMap MappingRecipe::mapTransactionRead(const QVariantMap& data)
{
    return d->transactionReadBehavior ? d->transactionReadBehavior->map(d->mapping, data) : data;
}

void MappingRecipe::setMetaBehavior(ParameterMappingBehavior* behavior)
{
    replaceBehavior(d->metaBehavior, behavior, this);
}

void MappingRecipe::setValueBehavior(ParameterMappingBehavior* behavior)
{
    replaceBehavior(d->valueBehavior, behavior, this);
}

void MappingRecipe::setTransactionBehavior(ParameterMappingBehavior* behavior)
{
    replaceBehavior(d->transactionBehavior, behavior, this);
}

void MappingRecipe::setTransactionReadBehavior(ParameterMappingBehavior* behavior)
{
    replaceBehavior(d->transactionReadBehavior, behavior, this);
}

void MappingRecipe::setTransactionResultBehavior(ParameterMappingBehavior* behavior)
{
    replaceBehavior(d->transactionResultBehavior, behavior, this);
}

// Each getter returns null when its slot was never set or its behaviour has been deleted.
ParameterMappingBehavior* MappingRecipe::metaBehavior() const
{
    return d->metaBehavior;
}

ParameterMappingBehavior* MappingRecipe::valueBehavior() const
{
    return d->valueBehavior;
}

ParameterMappingBehavior* MappingRecipe::transactionBehavior() const
{
    return d->transactionBehavior;
}

ParameterMappingBehavior* MappingRecipe::transactionReadBehavior() const
{
    return d->transactionReadBehavior;
}

ParameterMappingBehavior* MappingRecipe::transactionResultBehavior() const
{
    return d->transactionResultBehavior;
}

ParameterMapping MappingRecipe::mapping() const
{
    // The entry is returned by value, so changing the result does not affect the recipe.
    return d->mapping;
}
