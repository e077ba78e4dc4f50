/*
 * Builds the read-back expectations for one write transaction and settles them as reads arrive.
 * The constructor stores each written name under the list's spelling, adds the partner of a
 * SetL/SetH limit, widens handler properties to the properties they act on, and turns
 * "true"/"false" text into booleans. Every lookup scans the property list, matching names without
 * regard to case. settle compares one read against its entry and removes it; takeUnlisted drops
 * the entries no read can settle.
 */
#include "modbus/transactionconfirmation.h"

#include <QLoggingCategory>

#include "device/devicekeys.h"
#include "modbus/morvathpropertycodec.h"
#include "modbus/propertyreaderlogging.h"

namespace {
const QString nameKey = QStringLiteral("name");

QString logged(const QString& name, const QVariant& value)
{
    return PropertyReaderLogging::loggedValue(name, value);
}
} // namespace

TransactionConfirmation::TransactionConfirmation(const QVariantList& properties, const QVariantMap& expected)
    : m_properties(properties)
{
    // Keyed by the device's own name: a read settles the entry of the name it was read under.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QString actual = actualName(it.key());
        const QString key = actual.isEmpty() ? it.key() : actual;
        if (!m_expected.contains(key))
            m_expected.insert(key, it.value());
    }

    // Both limits of a pair are read back after either was written.
    const QStringList names = m_expected.keys();
    for (const QString& name : names) {
        // Example: "Fan_SetL" has suffix "SetL" and partner "Fan_SetH". A name without '_' is a
        // suffix as a whole, so "SetL" pairs with "SetH".
        const int separator = name.lastIndexOf(QLatin1Char('_'));
        const QString suffix = separator < 0 ? name : name.mid(separator + 1);
        if (suffix != QLatin1String("SetL") && suffix != QLatin1String("SetH"))
            continue;
        const QString other =
            suffix == QLatin1String("SetL") ? QStringLiteral("SetH") : QStringLiteral("SetL");
        QString partner = name;
        partner.replace(suffix, other);
        const QString actual = actualName(partner);
        // The partner is added only when it is listed and not already expected, with no value, so
        // any read of it confirms.
        if (!contains(partner) && !actual.isEmpty())
            m_expected.insert(actual, QVariant());
    }

    // Handler properties act on others: read those back too.
    bool readEverything = false;
    // The keys are copied first because the loop removes and adds entries; the check below skips
    // any name no longer present.
    const QStringList expectedNames = m_expected.keys();
    for (const QString& name : expectedNames) {
        if (!m_expected.contains(name) ||
            findProperty(name).value(QStringLiteral("type")).toString() != QLatin1String("handler"))
            continue;
        if (name == QLatin1String("Alarm_Action")) {
            // After Alarm_Action the three alarm fields must read back as 0, which replaces any
            // value written to them; Alarm_Msg is read back with any value accepted.
            for (const char* zero : {"Alarm", "Alarm_Signature", "Alarm_Id"}) {
                const QString actual = actualName(QLatin1String(zero));
                if (!actual.isEmpty()) {
                    m_expected.insert(actual, 0);
                    m_namedByHandlers.append(actual);
                }
            }
            const QString message = actualName(QStringLiteral("Alarm_Msg"));
            if (!message.isEmpty()) {
                m_expected.insert(message, QVariant());
                m_namedByHandlers.append(message);
            }
        } else if (name.compare(QLatin1String("PwrButton"), Qt::CaseInsensitive) == 0) {
            m_expected.remove(name);
            m_expected.insert(actualName(name), QVariant());
            const QString state = actualName(QStringLiteral("PwrButton_State"));
            if (!state.isEmpty()) {
                m_expected.insert(state, QVariant());
                m_namedByHandlers.append(state);
            }
        } else {
            m_expected.remove(name);
            m_expected.insert(actualName(name), QVariant());
            readEverything = true;
        }
    }
    if (readEverything) {
        for (const QVariant& property : m_properties) {
            const QString name = property.toMap().value(nameKey).toString();
            if (!name.isEmpty() && !contains(name)) {
                m_expected.insert(name, QVariant());
                m_namedByHandlers.append(name);
            }
        }
    }

    // Text "true" or "false" in any letter case becomes a bool, so "TRUE" is expected as true;
    // entries without a value stay invalid.
    for (auto it = m_expected.begin(); it != m_expected.end(); ++it) {
        const QString text = it.value().toString();
        if (it.value().isValid() && (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
                                     text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0))
            it.value() = text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    }
}

// Linear scan; the first record whose name matches without regard to case wins, and an empty map
// means the name is not listed.
QVariantMap TransactionConfirmation::findProperty(const QString& name) const
{
    for (const QVariant& property : m_properties) {
        const QVariantMap record = property.toMap();
        if (record.value(nameKey).toString().compare(name, Qt::CaseInsensitive) == 0)
            return record;
    }
    return {};
}

QString TransactionConfirmation::actualName(const QString& name) const
{
    return findProperty(name).value(nameKey).toString();
}

// Returns a null string when no key matches; contains relies on that null.
QString TransactionConfirmation::expectedKey(const QString& name) const
{
    for (auto it = m_expected.cbegin(); it != m_expected.cend(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    return {};
}

QStringList TransactionConfirmation::takeUnlisted()
{
    QStringList unlisted;
    // erase returns the next entry, so the iterator only advances when nothing was taken out.
    for (auto it = m_expected.begin(); it != m_expected.end();) {
        if (findProperty(it.key()).isEmpty()) {
            unlisted.append(it.key());
            it = m_expected.erase(it);
        } else {
            ++it;
        }
    }
    return unlisted;
}

bool TransactionConfirmation::contains(const QString& name) const
{
    return !expectedKey(name).isNull();
}

bool TransactionConfirmation::hasExpectation(const QString& name) const
{
    // The value is looked up under name exactly as given, so name must have the key's spelling,
    // which settle has by passing the list's own name.
    return contains(name) && m_expected.value(name).isValid();
}

QVariant TransactionConfirmation::expectedValue(const QString& name) const
{
    return contains(name) ? m_expected.value(name) : QVariant();
}

// A listed name removes the entry under the list's spelling; an unlisted one removes the first key
// that matches without regard to case.
void TransactionConfirmation::remove(const QString& name)
{
    const QString actual = actualName(name);
    m_expected.remove(actual.isEmpty() ? expectedKey(name) : actual);
}

bool TransactionConfirmation::matches(const QString& meta, const QVariant& expected, const QVariant& read,
                                      const quint32* image)
{
    // A descriptor starting with 's' is compared as text.
    if (meta.startsWith(QLatin1Char('s')))
        return read.toString() == expected.toString();
    quint32 encoded = 0;
    // With a register image and a descriptor the codec can encode, the check is made on the 32-bit
    // form: expected is encoded and compared with what the registers held.
    if (image && MorvathPropertyCodec::encode(meta, expected, &encoded))
        return encoded == *image;
    // A letter without an encoding.
    return read == expected;
}

QString TransactionConfirmation::settle(const QVariantMap& record, const QVariant& value,
                                        const quint32* image)
{
    const QString name = record.value(nameKey).toString();
    QString result = TransactionStateText::Confirmed;
    // With an expected value, an invalid read or a mismatch fails; without one, only an invalid
    // read fails.
    if (hasExpectation(name)) {
        const QVariant expected = expectedValue(name);
        qCDebug(lcPropertyReader).noquote()
            << QStringLiteral("Try confirm transaction. Expected: %1 Read: %2")
                   .arg(logged(name, expected), logged(name, value));
        if (!value.isValid() ||
            !matches(record.value(QStringLiteral("meta")).toString(), expected, value, image))
            result = TransactionStateText::ConfirmationFailed;
    } else {
        qCDebug(lcPropertyReader).noquote()
            << QStringLiteral("Property read but no need to confirm. Read: %1").arg(logged(name, value));
        if (!value.isValid())
            result = TransactionStateText::ConfirmationFailed;
    }
    // The entry goes in either case, so every name is settled once; for a name without an entry
    // this does nothing.
    remove(name);
    return result;
}
