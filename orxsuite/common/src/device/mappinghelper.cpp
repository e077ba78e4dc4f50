/*
 * Reads and rewrites nested QVariantMap trees addressed by dot-separated paths. Keys along a path
 * match regardless of case, the first match in key order wins, and a write keeps the spelling of a
 * key that matched. Each function returns a new map and leaves its inputs unchanged. setMap
 * rebuilds the levels along the path from the bottom up, and setValue works through getMap and
 * setMap. findPaths collects exact key paths over the whole tree, which the predicate searches and
 * the transaction-state functions build on.
 */
#include "device/mappinghelper.h"

#include <utility>
#include <vector>

#include <QLoggingCategory>

#include "device/devicekeys.h"

Q_LOGGING_CATEGORY(lcMappingHelper, "orxlink.helpers.mapping")

namespace {

bool isAscii(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

// Whether candidate lower-cased equals lower; without a copy for ASCII, the usual case.
bool equalsLowered(const QString& candidate, const QString& lower)
{
    if (candidate.size() != lower.size()) {
        // An ASCII text keeps its length when lower-cased.
        return !isAscii(candidate) && candidate.toLower() == lower;
    }
    const QChar* c = candidate.constData();
    const QChar* l = lower.constData();
    for (int i = 0; i < candidate.size(); ++i) {
        ushort u = c[i].unicode();
        // Beyond ASCII the simple letter shift no longer applies, so the comparison falls back to
        // a full toLower of candidate.
        if (u >= 0x80)
            return candidate.toLower() == lower;
        if (u >= 'A' && u <= 'Z')
            u = ushort(u + ('a' - 'A'));
        if (u != l[i].unicode())
            return false;
    }
    return true;
}

// The first key of the map, in key order, that equals key after lower-casing both.
QVariantMap::const_iterator findCaseBlind(const QVariantMap& map, const QString& key)
{
    // key is lower-cased once and each map key is compared against it. With keys "Alpha" and
    // "alpha", a lookup of "ALPHA" finds "Alpha", which sorts first.
    const QString lower = key.toLower();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (equalsLowered(it.key(), lower))
            return it;
    }
    return map.cend();
}

// Walks the tree depth-first. prefix holds the keys from the root to the current entry and is
// restored after each one, so every appended path is a full key list. An empty key collects every
// entry's path, and matching here is exact, not case-blind.
void collectPaths(const QVariantMap& map, const QString& key, QStringList& prefix, QList<QStringList>& paths)
{
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        prefix.append(it.key());
        if (key.isEmpty() || it.key() == key)
            paths.append(prefix);
        if (MappingHelper::isMapLike(it.value()))
            collectPaths(it.value().toMap(), key, prefix, paths);
        prefix.removeLast();
    }
}

} // namespace

bool MappingHelper::isMapLike(const QVariant& value)
{
    return value.canConvert<QVariantMap>();
}

QStringList MappingHelper::splitPath(const QString& path)
{
    // Empty parts are kept: "a..b" gives "a", "" and "b", and an empty path gives one empty key
    // rather than an empty list.
    return path.split(QLatin1Char('.'), Qt::KeepEmptyParts);
}

bool MappingHelper::containsKey(const QVariantMap& map, const QString& key)
{
    return findCaseBlind(map, key) != map.cend();
}

QString MappingHelper::actualKey(const QVariantMap& map, const QString& key)
{
    const auto it = findCaseBlind(map, key);
    // With no match the key is returned as given, so a new entry uses the caller's spelling.
    return it == map.cend() ? key : it.key();
}

QVariant MappingHelper::valueOf(const QVariantMap& map, const QString& key, const QVariant& defaultValue)
{
    const auto it = findCaseBlind(map, key);
    return it == map.cend() ? defaultValue : it.value();
}

QVariantMap MappingHelper::getMap(const QVariantMap& tree, const QString& path)
{
    return getMap(tree, splitPath(path));
}

QVariantMap MappingHelper::getMap(const QVariantMap& tree, const QStringList& path)
{
    QVariantMap current = tree;
    for (const QString& key : path) {
        const auto it = findCaseBlind(current, key);
        // A missing key or a non-map value on the way gives an empty map; only the non-map case is
        // logged. An empty path returns the tree itself.
        if (it == current.cend())
            return {};
        if (!isMapLike(it.value())) {
            qCWarning(lcMappingHelper).noquote() << QStringLiteral("Cannot convert ") + key +
                                                        QStringLiteral(" to QVariantMap. Check your input!");
            return {};
        }
        const QVariantMap next = it.value().toMap();
        current = next;
    }
    return current;
}

QVariantMap MappingHelper::setMap(const QVariantMap& tree, const QString& path, const QVariantMap& value,
                                  const QString& type)
{
    return setMap(tree, splitPath(path), value, type);
}

QVariantMap MappingHelper::setMap(const QVariantMap& tree, const QStringList& path, const QVariantMap& value,
                                  const QString& type)
{
    // Walks down without recursion (a path from outside may be long), keeping each level and the
    // key it continues at, then writes the levels back from the bottom up.
    std::vector<std::pair<QVariantMap, QString>> levels;
    levels.reserve(size_t(path.size()));
    QVariantMap current = tree;
    QVariantMap result = value;
    for (const QString& key : path) {
        const auto it = findCaseBlind(current, key);
        // A missing key counts as an empty map, so the write creates the levels below it.
        const QVariant existing = it == current.cend() ? QVariant(QVariantMap()) : it.value();
        if (!isMapLike(existing)) {
            qCWarning(lcMappingHelper).noquote()
                << QStringLiteral("Tree already contains ") + key +
                       QStringLiteral(", which cannot be converted to QVariantMap. Check your input!");
            // This level stays as it is; the levels above keep the types they were given.
            result = current;
            break;
        }
        QVariantMap level = existing.toMap();
        // Each level entered gets type under the type key unless it already has one. The children
        // key is exempt, and an empty type adds nothing.
        if (!level.contains(TreeKeyText::Type) && key != TreeKeyText::Children && !type.isEmpty())
            level.insert(TreeKeyText::Type, type);
        const QString actual = it == current.cend() ? key : it.key();
        // levels keeps each parent with the key, in its actual spelling, under which the level
        // below goes back in.
        levels.emplace_back(std::move(current), actual);
        current = std::move(level);
    }
    // Bottom up, result goes into the deepest parent, and that parent becomes the value for the
    // level above. Path a.b on {a:{x:1}} with value V gives {a:{x:1,b:V}}; with a type T, a also
    // gets T while V stays as given.
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        it->first.insert(it->second, result);
        result = std::move(it->first);
    }
    return result;
}

QVariantMap MappingHelper::setValue(const QVariantMap& tree, const QString& path, const QVariant& value)
{
    return setValue(tree, splitPath(path), value);
}

QVariantMap MappingHelper::setValue(const QVariantMap& tree, const QStringList& path, const QVariant& value)
{
    if (path.isEmpty()) {
        // A list path without a key names no entry to write.
        qCWarning(lcMappingHelper) << "Cannot set a value at an empty path. Check your input!";
        return tree;
    }
    // The last key is matched case-blind in its parent, and the parent is written back with no
    // type. Setting "A.b" on {a:{B:1}} gives {a:{B:value}}.
    const QStringList parentPath = path.mid(0, path.size() - 1);
    QVariantMap parent = getMap(tree, parentPath);
    parent.insert(actualKey(parent, path.last()), value);
    return setMap(tree, parentPath, parent, QString());
}

QVariantMap MappingHelper::mergeMaps(const QVariantMap& first, const QVariantMap& second)
{
    QVariantMap result = first;
    for (auto it = second.cbegin(); it != second.cend(); ++it) {
        // Keys match exactly here. A map value is merged recursively into an existing value of the
        // same stored type; any other value from second replaces or adds.
        const auto existing = result.find(it.key());
        if (existing != result.end() && existing.value().userType() == it.value().userType() &&
            isMapLike(it.value())) {
            *existing = mergeMaps(existing.value().toMap(), it.value().toMap());
        } else {
            result.insert(it.key(), it.value());
        }
    }
    return result;
}

QVariantMap MappingHelper::fillExisting(const QVariantMap& target, const QVariantMap& source, bool recursive)
{
    QVariantMap result = target;
    for (auto it = source.cbegin(); it != source.cend(); ++it) {
        // Only keys that target already has are written, and other keys from source are dropped.
        // Without recursive, a nested map replaces the whole target entry.
        const auto existing = result.find(it.key());
        if (existing == result.end())
            continue;
        if (recursive && isMapLike(existing.value()) && isMapLike(it.value()))
            *existing = fillExisting(existing.value().toMap(), it.value().toMap(), true);
        else
            *existing = it.value();
    }
    return result;
}

QVariantMap MappingHelper::removeEmpty(const QVariantMap& map)
{
    QVariantMap result = map;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QVariant& value = it.value();
        // Removes nulls, maps that are empty after their own cleaning, and list-convertible values
        // with an empty list. {a:{b:null}, c:[]} becomes {}.
        if (value.isNull()) {
            result.remove(it.key());
        } else if (isMapLike(value)) {
            const QVariantMap cleaned = removeEmpty(value.toMap());
            if (cleaned.isEmpty())
                result.remove(it.key());
            else
                result.insert(it.key(), cleaned);
        } else if (value.canConvert<QVariantList>() && value.toList().isEmpty()) {
            result.remove(it.key());
        }
    }
    return result;
}

QList<QStringList> MappingHelper::findPaths(const QVariantMap& tree, const QString& key)
{
    QList<QStringList> paths;
    QStringList prefix;
    collectPaths(tree, key, prefix, paths);
    return paths;
}

bool MappingHelper::containsMatching(const QVariantMap& tree, const QString& key,
                                     const MapPredicate& predicate)
{
    const QList<QStringList> paths = findPaths(tree, key);
    for (const QStringList& path : paths) {
        // A null predicate makes any path that was found count.
        if (!predicate || predicate(getMap(tree, path)))
            return true;
    }
    return false;
}

bool MappingHelper::containsTransactionState(const QString& state, const QVariantMap& tree)
{
    return containsMatching(tree, TreeKeyText::Transaction, [&state](const QVariantMap& transaction) {
        return transaction.contains(TreeKeyText::State) &&
               transaction.value(TreeKeyText::State) == QVariant(state);
    });
}

QString MappingHelper::overallTransactionState(const QVariantMap& tree)
{
    // Only the children of the DeviceData entry are searched, so a state on the DeviceData node
    // itself does not count.
    const QVariantMap children =
        tree.value(TreeKeyText::DeviceData).toMap().value(TreeKeyText::Children).toMap();
    const auto has = [&children](const QString& state) {
        return containsTransactionState(state, children);
    };
    // Failed wins, then ConfirmationFailed. Success and Confirmed count only when nothing is
    // Pending; Pending comes next, and no state at all gives Failed. One child with Success and
    // one with Pending gives Pending.
    if (has(TransactionStateText::Failed))
        return TransactionStateText::Failed;
    if (has(TransactionStateText::ConfirmationFailed))
        return TransactionStateText::ConfirmationFailed;
    const bool pending = has(TransactionStateText::Pending);
    if (!pending && has(TransactionStateText::Success))
        return TransactionStateText::Success;
    if (!pending && has(TransactionStateText::Confirmed))
        return TransactionStateText::Confirmed;
    if (pending)
        return TransactionStateText::Pending;
    return TransactionStateText::Failed;
}

QVariantMap MappingHelper::setAllMatching(const QVariantMap& tree, const QString& key,
                                          const QVariantMap& replacement, const MapPredicate& predicate)
{
    // Each matching subtree is replaced whole by replacement, and levels on the way gain its type
    // if they lack one. The predicate sees result as rewritten so far.
    const QString type = replacement.value(TreeKeyText::Type).toString();
    QVariantMap result = tree;
    const QList<QStringList> paths = findPaths(tree, key);
    for (const QStringList& path : paths) {
        if (!predicate || predicate(getMap(result, path)))
            result = setMap(result, path, replacement, type);
    }
    return result;
}
