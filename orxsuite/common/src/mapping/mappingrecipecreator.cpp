/*
 * Builds a MappingRecipe for one table entry by choosing its behaviours: one meta behaviour picked
 * by the parameter kind, an optional value behaviour, optional transaction and transaction-result
 * behaviours, and always a transaction-read behaviour. metaTypeOf decides the kind from the
 * entry's explicit type, then its behaviour flags, then the property's format descriptor. Each
 * behaviour is created with the recipe as its QObject parent, so deleting the recipe deletes them
 * too.
 */
#include "mapping/mappingrecipecreator.h"

#include "mapping/defaulttransactionbehavior.h"
#include "mapping/defaulttransactionreadbehavior.h"
#include "mapping/defaulttransactionresultbehavior.h"
#include "mapping/defaultvaluemappingbehavior.h"
#include "mapping/grouptoggleparametermetamappingbehavior.h"
#include "mapping/mappingkeys.h"
#include "mapping/mappingrecipe.h"
#include "mapping/numberparametermetamappingbehavior.h"
#include "mapping/optionparametermetamappingbehavior.h"
#include "mapping/propertymetainformation.h"
#include "mapping/serialnumbervaluemappingbehavior.h"
#include "mapping/valueparametermetamappingbehavior.h"

MappingRecipeCreator::MappingRecipeCreator(QObject* parent)
    : QObject(parent)
{}

MappingRecipeCreator::~MappingRecipeCreator() = default;

QString MappingRecipeCreator::metaTypeOf(const ParameterMapping& mapping, const QString& metaText)
{
    // An explicit type wins over everything else. This is the only way to get GroupToggle, because
    // no later rule returns it.
    if (mapping.hasType())
        return mapping.type();
    if (mapping.behaviors().contains(MappingBehaviorText::WriteOption))
        return ParameterKindText::Option;
    // The descriptor is tested last. For example, "frrrr3.1TS" starts with 'f', a float type, so
    // the kind is Number. An empty descriptor has type 0, is not numeric, and falls through to
    // Value.
    if (PropertyMetaInformation(metaText).isNumeric())
        return ParameterKindText::Number;
    return ParameterKindText::Value;
}

MappingRecipe* MappingRecipeCreator::create(const ParameterMapping& mapping, const QString& metaText)
{
    auto* recipe = new MappingRecipe(mapping);
    const QString kind = metaTypeOf(mapping, metaText);
    // Any kind text other than these three, including an unrecognised entry type, gets the plain
    // value meta behaviour.
    if (kind == ParameterKindText::Option)
        recipe->setMetaBehavior(new OptionParameterMetaMappingBehavior(recipe));
    else if (kind == ParameterKindText::Number)
        recipe->setMetaBehavior(new NumberParameterMetaMappingBehavior(recipe));
    else if (kind == ParameterKindText::GroupToggle)
        recipe->setMetaBehavior(new GroupToggleParameterMetaMappingBehavior(recipe));
    else
        recipe->setMetaBehavior(new ValueParameterMetaMappingBehavior(recipe));

    const QStringList behaviors = mapping.behaviors();
    // With DontMapValue the recipe gets no value behaviour at all. The SerialNumber flag is added
    // by the loader when a present property of the entry ends in "_sn".
    if (!behaviors.contains(MappingBehaviorText::DontMapValue)) {
        if (behaviors.contains(MappingBehaviorText::SerialNumber))
            recipe->setValueBehavior(new SerialNumberValueMappingBehavior(recipe));
        else
            recipe->setValueBehavior(new DefaultValueMappingBehavior(recipe));
    }
    if (!behaviors.contains(MappingBehaviorText::DontMapTransactions)) {
        recipe->setTransactionBehavior(new DefaultTransactionBehavior(recipe));
        recipe->setTransactionResultBehavior(new DefaultTransactionResultBehavior(recipe));
    }
    // The read behaviour is set regardless of the flags, so even a DontMapTransactions entry has
    // one.
    recipe->setTransactionReadBehavior(new DefaultTransactionReadBehavior(recipe));
    return recipe;
}
