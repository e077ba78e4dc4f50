/*
 * Formats a property value for log output through QDebug, masking it when the property's name
 * contains "password" in any case.
 */
#include "modbus/propertyreaderlogging.h"

#include <QDebug>

Q_LOGGING_CATEGORY(lcPropertyReader, "orxlink.propertyReader")

QString PropertyReaderLogging::loggedValue(const QString& name, const QVariant& value)
{
    if (name.contains(QLatin1String("password"), Qt::CaseInsensitive))
        return QStringLiteral("***");
    QString text;
    QDebug(&text).nospace() << value;
    return text;
}
