#pragma once

#include <memory>

#include <QObject>
#include <QRegExp>
#include <QString>
#include <QVariant>

class UnifiedStoragePrivate;

// The simulator's process-wide store: path-like keys ("/language") to values, usable from any
// thread, filled from a JSON snapshot that keeps each value's type.
class UnifiedStorage : public QObject
{
    Q_OBJECT
public:
    explicit UnifiedStorage(QObject* parent = nullptr);
    // Waits for the snapshots still being written.
    ~UnifiedStorage() override;

    // The storage created last; ends the process when there is none.
    static UnifiedStorage* instance();

signals:
    // Emitted from the pool thread that wrote the snapshot.
    void snapshotSaved(const QString& path);
    void snapshotLoaded(const QString& path);
    void snapshotWriteError(const QString& path);

public slots:
    void store(const QString& uri, const QVariant& value);
    QVariant restore(const QString& uri, const QVariant& fallback);
    QVariant restore(const QString& uri);
    void remove(const QString& uri);
    // Removes the keys whose first match of rx lies after their first character.
    void remove(const QRegExp& rx);
    QVariant take(const QString& uri);
    bool contains(const QString& uri);
    // Writes the content to path on the global thread pool and returns at once; answers with
    // snapshotSaved or snapshotWriteError. The file is replaced whole, owner-only, or not at all.
    void saveSnapshot(const QString& path);
    // Replaces the content by the snapshot's members (keeping keys the file lacks when
    // keepCurrent is true). A file that cannot be read or parsed changes nothing.
    void loadSnapshot(const QString& path, bool keepCurrent);
    void loadSnapshot(const QString& path);
    void clear();
    // Drops "quillon_mark/" from every key; a key already in the new form keeps its value.
    void fixOldKeynames();

private:
    std::unique_ptr<UnifiedStoragePrivate> const d;
};
