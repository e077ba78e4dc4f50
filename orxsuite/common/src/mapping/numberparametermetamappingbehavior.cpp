/*
 * Builds the meta description of a numeric parameter: maximum, minimum, unit, step, precision and
 * coloured ranges. Most of these come from companion device properties named after the main
 * property, and the table entry's overrides can replace any of them. mapTypeMeta first finds the
 * main property and reads its descriptor. It then fills these keys and finally merges in the base
 * value behaviour's keys, which replace any key of the same name. The static helpers read only the
 * data tree or a descriptor, so they work on their own.
 */
#include "mapping/numberparametermetamappingbehavior.h"

#include <cmath>

#include "device/devicekeys.h"
#include "mapping/mappingkeys.h"
#include "mapping/mappingpaths.h"

NumberParameterMetaMappingBehavior::NumberParameterMetaMappingBehavior(QObject* parent)
    : ValueParameterMetaMappingBehavior(parent)
{}

NumberParameterMetaMappingBehavior::~NumberParameterMetaMappingBehavior() = default;

QString NumberParameterMetaMappingBehavior::deviceDataType() const
{
    return QStringLiteral("NumberDeviceData");
}

QString NumberParameterMetaMappingBehavior::companionProperty(const QVariantMap& data,
                                                              const QString& property, const QString& suffix)
{
    // Drops one trailing "_" segment per pass. For "vac_pressure" and "Max" it tries
    // "vac_pressure_Max", then "vac_Max", then gives up. An empty property splits into one empty
    // part, so only "_Max" is tried.
    QStringList parts = property.split(QLatin1Char('_'));
    while (!parts.isEmpty()) {
        const QString candidate = parts.join(QLatin1Char('_')) + QLatin1Char('_') + suffix;
        if (!MappingPaths::propertiesOf(data, candidate).isEmpty())
            return candidate;
        parts.removeLast();
    }
    return {};
}

QVariant NumberParameterMetaMappingBehavior::defaultUnit(const PropertyMetaInformation& meta)
{
    // Type 0 covers both an empty descriptor and an unknown letter, so at(0) below is reached only
    // on a non-empty descriptor.
    if (meta.dataType() == 0)
        return {};
    switch (meta.descriptor().at(0).unicode()) {
    case 'p':
        return QStringLiteral("%");
    case 't':
        return QStringLiteral("s");
    case 'F':
        return QStringLiteral("°F");
    case 'C':
        return QStringLiteral("°C");
    default:
        // A known type letter without a unit of its own yields empty text, which is a valid
        // variant, unlike the invalid one returned for type 0.
        return QString(QLatin1String(""));
    }
}

QVariant NumberParameterMetaMappingBehavior::defaultStep(const PropertyMetaInformation& meta)
{
    // A step is computed only for widget code 2, the "TS" pair. For any other widget, or an empty
    // descriptor, the step is 0.
    if (meta.descriptor().isEmpty() || meta.widgetCode() != 2)
        return 0;
    if (meta.isFloat()) {
        const int precision = meta.precision();
        // The step is 10 to the minus precision, printed with that many decimals. Precision 1
        // gives "0.1", precision 3 gives "0.001", and precision 0 gives "1".
        return QString::number(std::pow(10.0, -precision), 'f', precision);
    }
    if (meta.isInteger())
        return QStringLiteral("1");
    return 0;
}

QVariantList NumberParameterMetaMappingBehavior::mapRanges(const QVariantMap& data, const QString& property)
{
    // Each kind has a low ("L") and a high ("H") companion, such as "temp_WarnL" and "temp_WarnH".
    // The second member is the colour stored as the range's type.
    static const QList<QPair<QString, QString>> kinds{{QStringLiteral("Set"), QStringLiteral("green")},
                                                      {QStringLiteral("Warn"), QStringLiteral("yellow")},
                                                      {QStringLiteral("Crit"), QStringLiteral("red")}};
    QVariantList ranges;
    for (const auto& kind : kinds) {
        const QString prefix = property + QLatin1Char('_') + kind.first;
        const QVariantMap low = MappingPaths::propertiesOf(data, prefix + QLatin1Char('L'));
        const QVariantMap high = MappingPaths::propertiesOf(data, prefix + QLatin1Char('H'));
        // A kind is listed when either bound exists. A missing low becomes 0 and a missing high
        // becomes 100, and both bounds are converted with toInt.
        if (low.isEmpty() && high.isEmpty())
            continue;
        ranges.append(QVariantMap{{QStringLiteral("start"), low.value(TreeKeyText::Value, 0).toInt()},
                                  {QStringLiteral("end"), high.value(TreeKeyText::Value, 100).toInt()},
                                  {TreeKeyText::Type, kind.second}});
    }
    return ranges;
}

QVariantMap NumberParameterMetaMappingBehavior::mapTypeMeta(const ParameterMapping& mapping,
                                                            const QVariantMap& data)
{
    const QString property = findProperty(mapping, data);
    const PropertyMetaInformation meta = propertyMeta(data, property);

    // A companion's value, or fallback when the companion has no "value".
    const auto companionValue = [&](const QString& key, const QString& suffix, const QVariant& fallback) {
        // An override "property" for the key names the companion directly, and the suffix search
        // is skipped.
        const QVariantMap companion = MappingPaths::propertiesOf(
            data, mapping.overrideProperty(key, companionProperty(data, property, suffix)));
        return companion.contains(TreeKeyText::Value) ? companion.value(TreeKeyText::Value) : fallback;
    };

    // Each key takes the override "value" first, then the companion's value, then the computed
    // default. Max and Min have no default, so they stay invalid without a companion. Precision
    // alone reads a descriptor, that of the main property or its override, instead of a companion.
    QVariantMap result{
        {MappingKeyText::Max,
         mapping.overrideValue(MappingKeyText::Max,
                               companionValue(MappingKeyText::Max, QStringLiteral("Max"), {}))},
        {MappingKeyText::Min,
         mapping.overrideValue(MappingKeyText::Min,
                               companionValue(MappingKeyText::Min, QStringLiteral("Min"), {}))},
        {MappingKeyText::Precision,
         mapping.overrideValue(
             MappingKeyText::Precision,
             propertyMeta(data, mapping.overrideProperty(MappingKeyText::Precision, property)).precision())},
        {MappingKeyText::Unit,
         mapping.overrideValue(
             MappingKeyText::Unit,
             companionValue(MappingKeyText::Unit, QStringLiteral("Unit"), defaultUnit(meta)))},
        {MappingKeyText::Ranges, mapping.overrideValue(MappingKeyText::Ranges, mapRanges(data, property))},
        {MappingKeyText::Step,
         mapping.overrideValue(
             MappingKeyText::Step,
             companionValue(MappingKeyText::Step, QStringLiteral("Step"), defaultStep(meta)))}};
    // The base keys are merged last, so a key the base behaviour also sets takes the base value.
    const QVariantMap common = ValueParameterMetaMappingBehavior::mapTypeMeta(mapping, data);
    for (auto it = common.cbegin(); it != common.cend(); ++it)
        result.insert(it.key(), it.value());
    return result;
}
