#pragma once

#include <memory>

#include <QObject>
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
    ~UnifiedStorage() override;

    // The storage created last; ends the process when there is none.
    static UnifiedStorage* instance();

signals:
    void snapshotLoaded(const QString& path);

public slots:
    void store(const QString& uri, const QVariant& value);
    QVariant restore(const QString& uri, const QVariant& fallback);
    QVariant restore(const QString& uri);
    void remove(const QString& uri);
    QVariant take(const QString& uri);
    bool contains(const QString& uri);
    // Replaces the content by the snapshot's members (keeping keys the file lacks when
    // keepCurrent is true). A file that cannot be read or parsed changes nothing.
    void loadSnapshot(const QString& path, bool keepCurrent);
    void loadSnapshot(const QString& path);
    void clear();

private:
    std::unique_ptr<UnifiedStoragePrivate> const d;
};
