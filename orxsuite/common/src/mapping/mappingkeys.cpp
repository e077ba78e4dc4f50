/*
 * Text constants shared by the mapping code: the keys of a table entry and of the parameter nodes
 * built from it, the switches of an entry's behaviour, and the names of parameter kinds. Lookups
 * in a QVariantMap are case sensitive, so each text must match the table's spelling exactly.
 */
#include "mapping/mappingkeys.h"

namespace MappingKeyText {
const QString Properties = QStringLiteral("properties");
const QString Behavior = QStringLiteral("behavior");
const QString Type = QStringLiteral("type");
const QString Depends = QStringLiteral("depends");
const QString Override = QStringLiteral("override");
// Property and Write are also override names: the transaction steps use "property" to pick the
// property that is read and "write" to pick the property and value that are written.
const QString Property = QStringLiteral("property");
const QString Value = QStringLiteral("value");
const QString Write = QStringLiteral("write");
const QString Enabled = QStringLiteral("enabled");
const QString Widget = QStringLiteral("widget");
const QString ReadScope = QStringLiteral("readScope");
const QString WriteScope = QStringLiteral("writeScope");
const QString Min = QStringLiteral("min");
const QString Max = QStringLiteral("max");
const QString Step = QStringLiteral("step");
const QString Unit = QStringLiteral("unit");
const QString Precision = QStringLiteral("precision");
const QString Ranges = QStringLiteral("ranges");
const QString Options = QStringLiteral("options");
// The toggle group's type meta reads this through overrideValue.
const QString ToggleElementId = QStringLiteral("toggleElementId");
const QString Meta = QStringLiteral("meta");
} // namespace MappingKeyText

namespace MappingBehaviorText {
// These are values inside an entry's "behavior", not keys of the entry itself.
const QString DontMapValue = QStringLiteral("DontMapValue");
const QString DontMapTransactions = QStringLiteral("DontMapTransactions");
const QString WriteOption = QStringLiteral("WriteOption");
const QString SerialNumber = QStringLiteral("SerialNumber");
} // namespace MappingBehaviorText

namespace ParameterKindText {
const QString Option = QStringLiteral("Option");
const QString GroupToggle = QStringLiteral("GroupToggle");
const QString Number = QStringLiteral("Number");
// This is the kind "Value" with a capital letter, a different string from MappingKeyText::Value,
// which is "value".
const QString Value = QStringLiteral("Value");
} // namespace ParameterKindText
