#pragma once

#include <functional>

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

// Paths through nested QVariantMaps (serialised device data trees).
//
// A dotted path is split at every "." with empty parts kept; the list form takes its keys as
// they are, so a key that contains a dot (a device-supplied name) is reached through a list.
// Walking a path (getMap, setMap, setValue) matches keys without regard to case and writes to
// the map's own spelling of a key; merging, overlaying, cleaning and searching compare keys
// exactly. Every function takes its maps by value and keeps no state.
class MappingHelper
{
public:
    // Holds for the maps a search is looking for; an empty predicate matches every map.
    using MapPredicate = std::function<bool(const QVariantMap&)>;

    static QStringList splitPath(const QString& path);

    static bool containsKey(const QVariantMap& map, const QString& key);
    // The map's spelling of the first key that matches without regard to case, else key.
    static QString actualKey(const QVariantMap& map, const QString& key);
    static QVariant valueOf(const QVariantMap& map, const QString& key, const QVariant& defaultValue = {});

    static QVariantMap getMap(const QVariantMap& tree, const QString& path);
    static QVariantMap getMap(const QVariantMap& tree, const QStringList& path);

    // Stores value at the path, creating missing levels; every map on the way that is not a
    // "children" map and lacks "type" gets type (when not empty).
    static QVariantMap setMap(const QVariantMap& tree, const QString& path, const QVariantMap& value,
                              const QString& type = {});
    static QVariantMap setMap(const QVariantMap& tree, const QStringList& path, const QVariantMap& value,
                              const QString& type = {});

    static QVariantMap setValue(const QVariantMap& tree, const QString& path, const QVariant& value);
    static QVariantMap setValue(const QVariantMap& tree, const QStringList& path, const QVariant& value);

    // Deep merge; entries of second win.
    static QVariantMap mergeMaps(const QVariantMap& first, const QVariantMap& second);
    // Target with the source's values for the keys the target already has.
    static QVariantMap fillExisting(const QVariantMap& target, const QVariantMap& source, bool recursive);
    // Copy without null entries, empty maps and empty lists.
    static QVariantMap removeEmpty(const QVariantMap& map);

    // Paths of every entry named key, depth first; an empty key lists every entry.
    static QList<QStringList> findPaths(const QVariantMap& tree, const QString& key);
    static bool containsMatching(const QVariantMap& tree, const QString& key, const MapPredicate& predicate);
    static bool containsTransactionState(const QString& state, const QVariantMap& tree);
    // The overall state of a transaction tree, from the states of the parts below
    // "deviceData"."children" (exact keys): "Failed" before "ConfirmationFailed"; then, with no
    // part "Pending", "Success" before "Confirmed"; then "Pending"; "Failed" when no part has a state.
    static QString overallTransactionState(const QVariantMap& tree);
    // Replaces every map under key that satisfies the predicate.
    static QVariantMap setAllMatching(const QVariantMap& tree, const QString& key,
                                      const QVariantMap& replacement, const MapPredicate& predicate);

    static bool isMapLike(const QVariant& value);
};
