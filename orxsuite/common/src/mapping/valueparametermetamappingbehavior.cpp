/*
 * Turns one mapping entry into the parameter node of a plain value inside the data tree. map hands
 * off to buildNode, which returns data untouched when no property is selected. Otherwise it loads
 * the schema defaults for deviceDataType and asks the virtual mapTypeMeta for the keys to fill. It
 * drops keys with invalid values before merging them into the default properties, then writes the
 * node under the entry's cloud path. mapTypeMeta reads the found property's format descriptor and
 * its "_Vis" companion, and the entry's overrides can replace each result.
 */
#include "mapping/valueparametermetamappingbehavior.h"

#include "device/devicedataschema.h"
#include "device/devicekeys.h"
#include "device/mappinghelper.h"
#include "mapping/mappingkeys.h"
#include "mapping/mappingpaths.h"

namespace {

// Passed to setMap with every node built here; a function-local static, so it is created once on
// first use.
const QString& groupType()
{
    static const QString type = QStringLiteral("GroupDeviceData");
    return type;
}

} // namespace

ValueParameterMetaMappingBehavior::ValueParameterMetaMappingBehavior(QObject* parent)
    : ParameterMappingBehavior(parent)
{}

ValueParameterMetaMappingBehavior::~ValueParameterMetaMappingBehavior() = default;

bool ValueParameterMetaMappingBehavior::isGroup() const
{
    return false;
}

QString ValueParameterMetaMappingBehavior::deviceDataType() const
{
    return QStringLiteral("ValueDeviceData");
}

QStringList ValueParameterMetaMappingBehavior::accessLevels()
{
    static const QStringList levels{QStringLiteral("User"), QStringLiteral("Administrator"),
                                    QStringLiteral("Technician"), QStringLiteral("FactoryTechnician")};
    return levels;
}

QString ValueParameterMetaMappingBehavior::widgetName(int code)
{
    static const QStringList names{
        QStringLiteral("Label"),          QStringLiteral("Input"),         QStringLiteral("Spinbox"),
        QStringLiteral("Counter"),        QStringLiteral("Temperature"),   QStringLiteral("Level"),
        QStringLiteral("PowerIndicator"), QStringLiteral("Gauge"),         QStringLiteral("Pie"),
        QStringLiteral("Radio"),          QStringLiteral("Check"),         QStringLiteral("Button"),
        QStringLiteral("OnOffStandby"),   QStringLiteral("ConfirmButton"), QStringLiteral("SwitchSlider"),
        QStringLiteral("Unknown")};
    // Codes index the table from 0, so code 3 gives "Counter"; any code below 0 or above 14 gives
    // "Unknown".
    return code >= 0 && code < names.size() ? names.at(code) : names.last();
}

QVariant ValueParameterMetaMappingBehavior::propertyValue(const QVariantMap& data, const QString& name)
{
    return MappingPaths::propertiesOf(data, name).value(TreeKeyText::Value);
}

PropertyMetaInformation ValueParameterMetaMappingBehavior::propertyMeta(const QVariantMap& data,
                                                                        const QString& name)
{
    // The descriptor is parsed from the text of the property's meta entry; a missing entry gives
    // empty text to parse.
    return PropertyMetaInformation(
        MappingPaths::propertiesOf(data, name).value(MappingKeyText::Meta).toString());
}

QVariantMap ValueParameterMetaMappingBehavior::map(ParameterMapping& mapping, const QVariantMap& data)
{
    return buildNode(mapping, data);
}

QVariantMap ValueParameterMetaMappingBehavior::buildNode(ParameterMapping& mapping, const QVariantMap& data)
{
    // Only a non-group entry is skipped when no property is selected; the data then comes back
    // unchanged and the tree gains no node for it.
    if (!isGroup() && selectProperty(mapping, data).isEmpty())
        return data;
    // Defaults come from the schema entry of this type under "DeviceData", so each subclass's
    // deviceDataType picks its own default properties.
    const QVariantMap defaults = DeviceDataSchema::loadDeviceDataSchema(
        QStringList{QStringLiteral("DeviceData"), deviceDataType()}, TreeKeyText::Meta);

    QVariantMap meta = mapTypeMeta(mapping, data);
    // Erasing through the returned iterator keeps the loop valid while removing entries, so a key
    // with no value cannot overwrite the schema default in the merge below.
    for (auto it = meta.begin(); it != meta.end();) {
        if (it.value().isValid())
            ++it;
        else
            it = meta.erase(it);
    }
    const QVariantMap properties =
        MappingHelper::fillExisting(defaults.value(TreeKeyText::Properties).toMap(), meta, true);
    const QVariantMap node{{TreeKeyText::Properties, properties}, {TreeKeyText::Type, deviceDataType()}};
    // The node holds the merged properties and the type name and goes under the parameter path
    // derived from the entry's cloud path.
    return MappingHelper::setMap(data, MappingPaths::parameterNode(mapping.cloudPath()), node, groupType());
}

QVariantMap ValueParameterMetaMappingBehavior::mapTypeMeta(const ParameterMapping& mapping,
                                                           const QVariantMap& data)
{
    // The property found here supplies the descriptor for the widget and the read scope, and the
    // default name of its "_Vis" companion.
    const QString property = findProperty(mapping, data);
    const PropertyMetaInformation meta = propertyMeta(data, property);

    // Enabled comes from the companion property, e.g. "Temp_Vis" for "Temp", unless the entry
    // overrides which property to read.
    const QVariant enabled = propertyValue(
        data, mapping.overrideProperty(MappingKeyText::Enabled, property + QLatin1String("_Vis")));

    QVariant readScope;
    // The first, lowest level the descriptor lets read becomes the read scope; if no level can
    // read, readScope stays invalid.
    for (int level = 0; level < accessLevels().size(); ++level) {
        if (meta.canRead(level)) {
            readScope = accessLevels().at(level);
            break;
        }
    }

    // The write scope may follow another property: the Write override, else the Property override,
    // else the property found above.
    const QString selected = mapping.overrideProperty(MappingKeyText::Property, property);
    const PropertyMetaInformation written =
        propertyMeta(data, mapping.overrideProperty(MappingKeyText::Write, selected));
    QVariant writeScope;
    for (int level = 0; level < accessLevels().size(); ++level) {
        if (written.canWrite(level)) {
            writeScope = accessLevels().at(level);
            break;
        }
    }

    // Each key passes through the entry's override; enabled is made a bool only when the companion
    // was found, so a missing companion stays invalid before that step.
    return {{MappingKeyText::Enabled,
             mapping.overrideValue(MappingKeyText::Enabled,
                                   enabled.isValid() ? QVariant(enabled.toBool()) : QVariant())},
            {MappingKeyText::Widget,
             mapping.overrideValue(MappingKeyText::Widget, widgetName(meta.widgetCode()))},
            {MappingKeyText::ReadScope, mapping.overrideValue(MappingKeyText::ReadScope, readScope)},
            {MappingKeyText::WriteScope, mapping.overrideValue(MappingKeyText::WriteScope, writeScope)}};
}
