#pragma once

#include <QMap>
#include <QString>

// The stand-in's own copies of the cloud's GraphQL operation texts, blanks included, typed from
// the interface description (never taken from the programs' constants), so that a test can compare
// what the programs send with them byte for byte.
class CloudOperations
{
public:
    // Keyed by a short name: "register", "deleteThing", "segment" (a template: %1 mutation name,
    // %2 type name, %3 variable name), "meta", "getConfig", "configurationChange",
    // "transactionUpdate", "OrgThingsQuery", "updateThing".
    static QMap<QString, QString> texts();
    static QString text(const QString& name);
    // The segment mutation for one segment.
    static QString segment(const QString& mutation, const QString& type, const QString& variable);
};
