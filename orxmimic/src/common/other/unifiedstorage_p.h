#pragma once

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QVariant>
#include <QWaitCondition>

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
    // The snapshot object that describes these entries.
    static QJsonObject snapshotOf(const QHash<QString, QVariant>& entries);
    // The snapshot writer's task: copies the content, writes it and answers with a signal.
    void writeSnapshot(const QString& path);

    QHash<QString, QVariant> values;
    QReadWriteLock lock;
    UnifiedStorage* const q;

    // One writer at a time, each copying the content when its turn comes, so that the file
    // left by several requests is never older than the last of them.
    QMutex writerMutex;
    // Writers started and not yet finished; the storage waits for them before it goes.
    QMutex pendingMutex;
    QWaitCondition writersDone;
    int pendingWrites = 0;
};
