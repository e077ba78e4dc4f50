/*
 * Compares one identity property of a device with what a Modbus master reads for it. matchesRemote
 * has readRemoteValue fetch the value at the property's stored number and runs the validator on
 * it. Only a value that passes goes to matchesValue, which compares its text with the stored
 * value. Each failing step logs its reason with the property's name and number and answers false,
 * so callers see only the result.
 */
#include "modbus/identitycandidate.h"

#include "modbus/morvathmodbustcpmaster.h"
#include "modbus/propertyreaderlogging.h"

namespace {
// Keys of the property record: name only labels the logs, number selects what is read and value is
// what is compared.
const QString nameKey = QStringLiteral("name");
const QString numberKey = QStringLiteral("number");
const QString valueKey = QStringLiteral("value");
} // namespace

IdentityCandidate::IdentityCandidate(const QVariantMap& property, Validator validate)
    : property(property)
    , validate(std::move(validate))
{}

QString IdentityCandidate::name() const
{
    return property.value(nameKey).toString();
}

int IdentityCandidate::number() const
{
    return property.value(numberKey).toInt();
}

bool IdentityCandidate::matchesValue(const QString& text) const
{
    // A record without a value key matches nothing, not even empty text, which its missing value
    // would otherwise equal as a string.
    if (property.isEmpty() || !property.contains(valueKey)) {
        qCWarning(lcPropertyReader).noquote()
            << QStringLiteral("Local property %1(#%2) differs from %3, because its empty.")
                   .arg(name())
                   .arg(number())
                   .arg(text);
        return false;
    }
    // The comparison is on text and case-sensitive, so a number read as 12 matches a stored "12".
    if (property.value(valueKey).toString() == text)
        return true;
    qCInfo(lcPropertyReader).noquote()
        << QStringLiteral("Local property %1(#%2) differs from %3. Local value is: %4")
               .arg(name())
               .arg(number())
               .arg(text, property.value(valueKey).toString());
    return false;
}

bool IdentityCandidate::readRemoteValue(MorvathModbusTcpMaster* master, QVariant& value) const
{
    // With no master the logs still print, with an empty name.
    const QString via = master ? master->objectName() : QString();
    if (property.isEmpty() || !property.contains(numberKey)) {
        qCWarning(lcPropertyReader).noquote()
            << QStringLiteral(
                   "Remote read via %1 for %2(#\?\?\?) failed, beause local property number is empty.")
                   .arg(via, name());
        return false;
    }
    const uint number = property.value(numberKey).toUInt();
    bool error = false;
    // Numbers above 0x7FFF and a missing master skip the read and leave value invalid, which the
    // check below reports as a failed read; 0x8000 is never sent.
    value =
        number <= 0x7FFF && master ? master->readProperty(quint16(number), QString(), &error) : QVariant();
    // A null value counts as a failed read even when the master flags no error.
    if (!error && value.isValid() && !value.isNull()) {
        qCDebug(lcPropertyReader).noquote()
            << QStringLiteral("Remote read via %1 for %2(#%3) yielded:").arg(via, name()).arg(number)
            << value;
        return true;
    }
    qCWarning(lcPropertyReader).noquote()
        << QStringLiteral("Remote read via %1 for %2(#%3) failed due to communication issue.")
               .arg(via, name())
               .arg(number);
    return false;
}

bool IdentityCandidate::matchesRemote(MorvathModbusTcpMaster* master) const
{
    QVariant value;
    const bool read = readRemoteValue(master, value);
    const QString via = master ? master->objectName() : QString();
    // A value that fails validation is logged here and then falls through to the general failure
    // log, so it gives two warnings. A failed read gets only the general one after
    // readRemoteValue's own warning.
    if (read && validate && !validate(value))
        qCWarning(lcPropertyReader).noquote()
            << QStringLiteral("Remote read via %1 for %2(#%3) yielded value that fails validation:")
                   .arg(via, name())
                   .arg(number())
            << value;
    else if (read)
        return matchesValue(value.toString());
    qCWarning(lcPropertyReader).noquote()
        << QStringLiteral("Remote read via %1 for %2(#%3) failed.").arg(via, name()).arg(number());
    return false;
}
