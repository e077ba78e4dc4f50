#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QVariant>

// "orxlink.propertyReader": the property reader, its identity check and its confirmations.
Q_DECLARE_LOGGING_CATEGORY(lcPropertyReader)

namespace PropertyReaderLogging {
// A property's value for a log line: masked when the name says it is a password.
QString loggedValue(const QString& name, const QVariant& value);
} // namespace PropertyReaderLogging
