#include "mapping/defaulttransactionresultbehavior.h"

#include "device/devicekeys.h"
#include "device/mappinghelper.h"
#include "mapping/mappingkeys.h"
#include "mapping/mappingpaths.h"

DefaultTransactionResultBehavior::DefaultTransactionResultBehavior(QObject* parent)
    : ParameterMappingBehavior(parent)
{}

DefaultTransactionResultBehavior::~DefaultTransactionResultBehavior() = default;

QVariantMap DefaultTransactionResultBehavior::map(ParameterMapping& mapping, const QVariantMap& data)
{
    const QString selected = selectProperty(mapping, data);
    const QStringList parameterPath = MappingPaths::parameterTransaction(mapping.cloudPath());
    const QVariantMap current = MappingHelper::getMap(data, parameterPath);
    const bool pending = current.value(TreeKeyText::State).toString() == TransactionStateText::Pending;

    // While the change is pending its outcome is that of the property actually written; the
    // read-back afterwards reports on the selected property.
    QString source = selected;
    if (pending) {
        const QString property = mapping.overrideProperty(MappingKeyText::Property, selected);
        source = mapping.overrideProperty(MappingKeyText::Write, property);
    }
    if (source.isEmpty())
        return data;

    const QVariantMap transaction = MappingHelper::getMap(data, MappingPaths::propertyTransaction(source));
    if (transaction.value(TreeKeyText::State).toString() == TransactionStateText::Pending)
        return data;
    // A transaction without a state carries no outcome: it never replaces one that has a state.
    if (!transaction.contains(TreeKeyText::State) && current.contains(TreeKeyText::State))
        return data;
    return MappingHelper::setMap(data, parameterPath, transaction);
}
