/*
 * Builds key paths into the nested device data tree and reads the device's property list through
 * MappingHelper. Every property path starts with the property list path. A parameter path is made
 * from a dotted cloud path by putting a Children key between each pair of levels. A transaction
 * path adds the Transaction key to either kind of path.
 */
#include "mapping/mappingpaths.h"

#include "device/devicekeys.h"
#include "device/mappinghelper.h"

QStringList MappingPaths::propertyList()
{
    return {TreeKeyText::DeviceData, TreeKeyText::Children, TreeKeyText::Properties, TreeKeyText::Children};
}

QStringList MappingPaths::propertyNode(const QString& name)
{
    // The name is appended as a single element, so a dot inside it is never split.
    return propertyList() << name;
}

QStringList MappingPaths::propertyTransaction(const QString& name)
{
    return propertyNode(name) << TreeKeyText::Transaction;
}

QStringList MappingPaths::propertyProperties(const QString& name)
{
    return propertyNode(name) << TreeKeyText::Properties;
}

QStringList MappingPaths::parameterNode(const QString& cloudPath)
{
    const QStringList levels = MappingHelper::splitPath(cloudPath);
    QStringList path;
    for (const QString& level : levels) {
        // Children goes only between levels, never before the first one. So three levels give five
        // elements, not six.
        if (!path.isEmpty())
            path.append(TreeKeyText::Children);
        path.append(level);
    }
    return path;
}

QStringList MappingPaths::parameterTransaction(const QString& cloudPath)
{
    return parameterNode(cloudPath) << TreeKeyText::Transaction;
}

QStringList MappingPaths::propertyNames(const QVariantMap& data)
{
    // keys() returns the names in QMap's sorted order, with the spelling the tree uses.
    return MappingHelper::getMap(data, propertyList()).keys();
}

QVariantMap MappingPaths::propertiesOf(const QVariantMap& data, const QString& name)
{
    return MappingHelper::getMap(data, propertyProperties(name));
}

bool MappingPaths::hasProperty(const QVariantMap& data, const QString& name)
{
    // containsKey is used rather than QMap::contains, because the header says this match ignores
    // case. For example, "pwrmode" finds "PwrMode".
    return MappingHelper::containsKey(MappingHelper::getMap(data, propertyList()), name);
}
