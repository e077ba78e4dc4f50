#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QVariant>

class UnifiedStorage;

class UnifiedStoragePrivate : public QObject
{
    Q_OBJECT
public:
    explicit UnifiedStoragePrivate(UnifiedStorage* q);
    ~UnifiedStoragePrivate() override;

    // The entries a snapshot object describes, added to (and replacing those of) `into`.
    // Members with an unknown prefix, or a mapped type without converters, are skipped.
    static void readSnapshot(const QJsonObject& snapshot, QHash<QString, QVariant>* into);

    QHash<QString, QVariant> values;
    QReadWriteLock lock;
    UnifiedStorage* const q;
};
