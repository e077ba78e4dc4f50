#pragma once

#include <QHash>
#include <QMap>
#include <QString>

// Key/value properties of a put or apply request, sent in ascending key order.
using StringMap = QMap<QString, QString>;
// Name to enabled flag; a name that is absent counts as enabled.
using StringFilter = QHash<QString, bool>;
