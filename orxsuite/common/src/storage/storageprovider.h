#pragma once

#include <functional>

#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

class StorageProviderPrivate;

// A named store, created by its numeric storage type from a registry filled at program start.
// Results come back through callbacks; an empty callback is never invoked.
class StorageProvider : public QObject
{
    Q_OBJECT
public:
    using ResultCallback = std::function<void(const int&)>;
    using ValueCallback = std::function<void(const QVariant&)>;
    using TypeFunction = int (*)();

    ~StorageProvider() override;

    // The new provider of the given type, or null when no registered class answers it.
    static StorageProvider* create(const int& type, const QString& name, QObject* parent = nullptr);
    static void registerType(const QMetaObject* metaObject, TypeFunction typeFunction);

    QString name() const;
    // The type id registered for this object's class, -1 when the class is not registered.
    int storageType() const;

    // Begins the store's work; initialized() follows exactly once.
    virtual void start() = 0;
    virtual void write(const QString& key, const QVariant& value, QObject* context = nullptr,
                       ResultCallback onResult = {}) = 0;
    virtual void read(const QString& key, QObject* context, ValueCallback onValue,
                      ResultCallback onError = {}, const QVariant& option = {}) = 0;
    // Waits for the value; an invalid QVariant on failure, with the code passed to onError.
    virtual QVariant readBlocking(const QString& key, ResultCallback onError = {},
                                  const QVariant& option = {}) = 0;

signals:
    void initialized();

protected:
    StorageProvider(StorageProviderPrivate& dd, QObject* parent);

    // A child QObject of the provider, deleted with it.
    StorageProviderPrivate* const d_ptr;

private:
    Q_DECLARE_PRIVATE(StorageProvider)
    Q_DISABLE_COPY(StorageProvider)
};

// The stores of one device by storage type id. Refers to the providers, does not own them.
using StoragesList = QMap<int, StorageProvider*>;
Q_DECLARE_METATYPE(StoragesList)
