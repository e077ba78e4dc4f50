/*
 * Holds and compares what discovery learned about a device. It offers lookup of additional values
 * and a log line with escaped texts. Its merge folds a newer answer into a stored record without
 * letting empty fields erase known ones.
 */
#include "enets/enetsinformation.h"

#include <QStringList>

#include "enets/enetsprotocol.h"

QString EnetsInformation::value(const QString& key, const QString& defaultValue) const
{
    const auto it = additionalValues.constFind(key);
    // Values are read as text, so a present key whose variant has no text form gives an empty
    // string, not the default.
    return it == additionalValues.constEnd() ? defaultValue : it.value().toString();
}

QString EnetsInformation::toString() const
{
    QStringList values;
    for (auto it = additionalValues.constBegin(); it != additionalValues.constEnd(); ++it) {
        values.append(QStringLiteral("(%1=%2)").arg(EnetsProtocol::printable(it.key()),
                                                    EnetsProtocol::printable(it.value().toString())));
    }
    return QStringLiteral("EnetsInformation(hardwareAddress: '%1', ipAddress: '%2', name: '%3', description: "
                          "'%4', sn: '%5', ref: '%6', additionalValues: ('%7'))")
        .arg(EnetsProtocol::printable(hardwareAddress), EnetsProtocol::printable(ipAddress),
             EnetsProtocol::printable(name), EnetsProtocol::printable(description),
             EnetsProtocol::printable(sn), EnetsProtocol::printable(ref), values.join(QStringLiteral(", ")));
}

namespace {
// Returns true only when target really changed; an empty source never overwrites.
bool take(QString& target, const QString& source)
{
    if (source.isEmpty() || source == target)
        return false;
    target = source;
    return true;
}
} // namespace

bool EnetsInformation::merge(EnetsInformation& target, const EnetsInformation& source)
{
    // The address is lowered before the comparison, so 'AA:BB' against a stored 'aa:bb' counts as
    // unchanged, and any address taken in is lower case.
    bool changed = take(target.hardwareAddress, source.hardwareAddress.toLower());
    changed |= take(target.ipAddress, source.ipAddress);
    changed |= take(target.name, source.name);
    changed |= take(target.description, source.description);
    changed |= take(target.sn, source.sn);
    changed |= take(target.ref, source.ref);

    // A new key is taken whatever its value, even an empty one. An existing key is replaced only
    // when the new text is non-empty and differs from the stored value.
    for (auto it = source.additionalValues.constBegin(); it != source.additionalValues.constEnd(); ++it) {
        auto existing = target.additionalValues.find(it.key());
        if (existing == target.additionalValues.end()) {
            target.additionalValues.insert(it.key(), it.value());
            changed = true;
            continue;
        }
        const QString text = it.value().toString();
        if (!text.isEmpty() && existing.value() != QVariant(text)) {
            existing.value() = it.value();
            changed = true;
        }
    }
    return changed;
}

bool EnetsInformation::operator==(const EnetsInformation& other) const
{
    return hardwareAddress == other.hardwareAddress && ipAddress == other.ipAddress && name == other.name &&
           description == other.description && ref == other.ref && sn == other.sn &&
           additionalValues == other.additionalValues;
}
