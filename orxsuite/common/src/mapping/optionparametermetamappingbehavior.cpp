/*
 * Builds the meta description of an option parameter: a list of numbered options, each with a
 * label and a colour, read from the enumeration companions of the device property. enumOptions
 * concatenates the companions' text, and mapOptions parses "number=label" pairs out of it.
 * mapTypeMeta stores the list under the options key, where the table can override it, and then
 * merges the base value behaviour's keys over it.
 */
#include "mapping/optionparametermetamappingbehavior.h"

#include <QMap>

#include "device/devicekeys.h"
#include "mapping/mappingkeys.h"
#include "mapping/mappingpaths.h"

OptionParameterMetaMappingBehavior::OptionParameterMetaMappingBehavior(QObject* parent)
    : ValueParameterMetaMappingBehavior(parent)
{}

OptionParameterMetaMappingBehavior::~OptionParameterMetaMappingBehavior() = default;

QString OptionParameterMetaMappingBehavior::deviceDataType() const
{
    return QStringLiteral("OptionDeviceData");
}

QString OptionParameterMetaMappingBehavior::optionColor(int number)
{
    // Colours are indexed by option number, from 0 Green to 6 DarkBlue. Negative numbers and
    // numbers from 7 up get "NoColor".
    static const QStringList colors{
        QStringLiteral("Green"),  QStringLiteral("Red"),  QStringLiteral("Purple"),  QStringLiteral("Orange"),
        QStringLiteral("Yellow"), QStringLiteral("Blue"), QStringLiteral("DarkBlue")};
    return number >= 0 && number < colors.size() ? colors.at(number) : QStringLiteral("NoColor");
}

QString OptionParameterMetaMappingBehavior::enumOptions(const QVariantMap& data, const QString& property)
{
    QString base = property;
    // Every "_State" in the name is removed, ignoring case, so "pump_state" gives the base
    // "pump_enums".
    base.remove(QStringLiteral("_State"), Qt::CaseInsensitive);
    base += QLatin1String("_enums");

    QString text;
    int number = 1;
    QString name = base;
    // Without a plain "<base>" companion the scan starts at "<base>1"; with one, it continues at
    // "<base>2". The loop stops at the first missing number, so a gap ends the list.
    if (!MappingPaths::hasProperty(data, base))
        name = base + QString::number(number);
    while (MappingPaths::hasProperty(data, name)) {
        text += propertyValue(data, name).toString() + QLatin1Char(',');
        name = base + QString::number(++number);
    }
    return text;
}

QVariantList OptionParameterMetaMappingBehavior::mapOptions(const QVariantMap& data, const QString& property)
{
    QMap<int, QString> labels;
    // For example, "0=Off,1=On," gives 0 → "Off" and 1 → "On". A part without "=" or with one
    // empty side is skipped. A non-numeric number becomes 0, and a repeated number keeps its last
    // label.
    const QStringList parts = enumOptions(data, property).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        const QStringList pieces = part.split(QLatin1Char('='), Qt::SkipEmptyParts);
        if (pieces.size() < 2)
            continue;
        labels.insert(pieces.at(0).trimmed().toInt(), pieces.at(1).trimmed());
    }

    QVariantList options;
    // QMap iterates by ascending key, so options come out sorted by number whatever order the
    // companions list them in.
    for (auto it = labels.cbegin(); it != labels.cend(); ++it) {
        options.append(QVariantMap{{TreeKeyText::Value, it.key()},
                                   {QStringLiteral("label"), it.value()},
                                   {QStringLiteral("color"), optionColor(it.key())}});
    }
    return options;
}

QVariantMap OptionParameterMetaMappingBehavior::mapTypeMeta(const ParameterMapping& mapping,
                                                            const QVariantMap& data)
{
    const QString property = findProperty(mapping, data);
    // An override "property" for the options key reads the enumeration of another property
    // instead.
    QVariantMap result{{MappingKeyText::Options,
                        mapping.overrideValue(
                            MappingKeyText::Options,
                            mapOptions(data, mapping.overrideProperty(MappingKeyText::Options, property)))}};
    const QVariantMap common = ValueParameterMetaMappingBehavior::mapTypeMeta(mapping, data);
    for (auto it = common.cbegin(); it != common.cend(); ++it)
        result.insert(it.key(), it.value());
    return result;
}
