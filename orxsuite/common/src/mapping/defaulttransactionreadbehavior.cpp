/*
 * Copies a parameter transaction that has succeeded to the transaction node of the selected
 * property, so that property can be read back after the write. Only the "property" override
 * applies to this step.
 */
#include "mapping/defaulttransactionreadbehavior.h"

#include "device/devicekeys.h"
#include "device/mappinghelper.h"
#include "mapping/mappingkeys.h"
#include "mapping/mappingpaths.h"

DefaultTransactionReadBehavior::DefaultTransactionReadBehavior(QObject* parent)
    : ParameterMappingBehavior(parent)
{}

DefaultTransactionReadBehavior::~DefaultTransactionReadBehavior() = default;

QVariantMap DefaultTransactionReadBehavior::map(ParameterMapping& mapping, const QVariantMap& data)
{
    const QString property =
        mapping.overrideProperty(MappingKeyText::Property, selectProperty(mapping, data));
    // With no property selected or overridden there is no target, so the tree is returned as it
    // came.
    if (property.isEmpty())
        return data;

    const QVariantMap transaction =
        MappingHelper::getMap(data, MappingPaths::parameterTransaction(mapping.cloudPath()));
    // Only a successful transaction is copied; pending, failed or stateless ones are left alone.
    if (transaction.value(TreeKeyText::State).toString() != TransactionStateText::Success)
        return data;
    // The read-back goes to the selected property, never to a "write" override's property.
    return MappingHelper::setMap(data, MappingPaths::propertyTransaction(property), transaction);
}
