/*
 * Cloud-to-device step for one parameter. It finds the parameter's transaction under the mapping's
 * cloud path and, while that transaction is pending, copies it to the transaction node of the
 * property that will be written. That property is chosen in three steps: selectProperty, then the
 * entry's "property" override, then its "write" override.
 */
#include "mapping/defaulttransactionbehavior.h"

#include "device/devicekeys.h"
#include "device/mappinghelper.h"
#include "mapping/mappingkeys.h"
#include "mapping/mappingpaths.h"

DefaultTransactionBehavior::DefaultTransactionBehavior(QObject* parent)
    : ParameterMappingBehavior(parent)
{}

DefaultTransactionBehavior::~DefaultTransactionBehavior() = default;

QVariantMap DefaultTransactionBehavior::map(ParameterMapping& mapping, const QVariantMap& data)
{
    // Without any of the entry's properties in this tree, the recorded selection is used.
    const QString selected = selectProperty(mapping, data);
    const QString property = mapping.overrideProperty(MappingKeyText::Property, selected);
    const QString target = mapping.overrideProperty(MappingKeyText::Write, property);
    if (target.isEmpty())
        return data;

    QVariantMap transaction =
        MappingHelper::getMap(data, MappingPaths::parameterTransaction(mapping.cloudPath()));
    // Any state other than pending leaves the tree untouched, so a finished transaction is not
    // forwarded again. A missing transaction has no state and is also left alone.
    if (transaction.value(TreeKeyText::State).toString() != TransactionStateText::Pending)
        return data;

    // The cloud value and the "write" key are passed to overrideValue, which gives the value the
    // property receives.
    transaction.insert(TreeKeyText::Value,
                       mapping.overrideValue(MappingKeyText::Write, transaction.value(TreeKeyText::Value)));
    return MappingHelper::setMap(data, MappingPaths::propertyTransaction(target), transaction);
}
