#pragma once

#include <QString>

// Texts of the parameter mapping table and of the parameter nodes it produces. They are
// constructed when the library is loaded; do not read them from another static initialiser.
namespace MappingKeyText {
extern const QString Properties;      // "properties"
extern const QString Behavior;        // "behavior"
extern const QString Type;            // "type"
extern const QString Depends;         // "depends"
extern const QString Override;        // "override"
extern const QString Property;        // "property"
extern const QString Value;           // "value"
extern const QString Write;           // "write"
extern const QString Enabled;         // "enabled"
extern const QString Widget;          // "widget"
extern const QString ReadScope;       // "readScope"
extern const QString WriteScope;      // "writeScope"
extern const QString Min;             // "min"
extern const QString Max;             // "max"
extern const QString Step;            // "step"
extern const QString Unit;            // "unit"
extern const QString Precision;       // "precision"
extern const QString Ranges;          // "ranges"
extern const QString Options;         // "options"
extern const QString ToggleElementId; // "toggleElementId"
extern const QString Meta;            // "meta"
} // namespace MappingKeyText

// Switches of a table entry's "behavior".
namespace MappingBehaviorText {
extern const QString DontMapValue;        // "DontMapValue"
extern const QString DontMapTransactions; // "DontMapTransactions"
extern const QString WriteOption;         // "WriteOption"
extern const QString SerialNumber;        // "SerialNumber", added by the loader
} // namespace MappingBehaviorText

// Parameter kinds of a table entry's "type" and of the recipe creator.
namespace ParameterKindText {
extern const QString Option;      // "Option"
extern const QString GroupToggle; // "GroupToggle"
extern const QString Number;      // "Number"
extern const QString Value;       // "Value"
} // namespace ParameterKindText
