#pragma once

#include <memory>

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include "enets/enetsinformation.h"
#include "helpers/interfaceaddressentry.h"

class EnetsPeerPrivate;

// The simulator's side of the discovery protocol: answers discover and get requests as a device,
// and can ask as a client, reporting the replies that reach its response sockets. Every call is
// handed to the worker on the thread "Enets" in call order; only value() waits for it.
class EnetsPeer : public QObject
{
    Q_OBJECT
public:
    enum EnetsError
    {
        UnknownError
    };
    Q_ENUM(EnetsError)

    explicit EnetsPeer(QObject* parent = nullptr);
    ~EnetsPeer() override;

    // Registers "EnetsInformation" and "EnetsPeer::EnetsError" by name, for connections made by
    // name across the worker's thread.
    static void registerMetaTypes();

    // The value of the first pair with that name, or an empty text; blocks until the worker has
    // answered, so never call it on the thread "Enets".
    QString value(const QString& name) const;

    // Seams for tests; left alone, the system's interfaces and 255.255.255.255 are used. The
    // address is where replies and requests are sent.
    void setAddressEntries(const QList<InterfaceAddressEntry>& entries);
    void setReplyAddress(const QHostAddress& address);
    // Runs the interface check now and returns once it has finished.
    void checkInterfaces();

public slots:
    void start(ushort requestPort, ushort responsePort);
    void start(ushort requestPort);
    void start();
    void stop();
    void discover();
    void echo(const QString& hardwareAddress);
    void get(const QString& hardwareAddress);
    void put(const QString& hardwareAddress, const QString& key, const QString& value);
    void put(const QString& hardwareAddress, const QMap<QString, QString>& properties);
    void apply(const QString& hardwareAddress, const QString& key, const QString& value);
    void apply(const QString& hardwareAddress, const QMap<QString, QString>& properties);
    void setEnetsName(const QString& name);
    void setEnetsDescription(const QString& description);
    void setHostEnabled(bool enabled);
    void setHostEnabled();
    void setValue(const QString& name, const QString& value);
    void setNetworkAddressState(const QString& address, bool enable);

signals:
    void deviceDiscovered(const EnetsInformation& information);
    void getResponseReceived(const EnetsInformation& information);
    void error(EnetsPeer::EnetsError error);

private:
    std::unique_ptr<EnetsPeerPrivate> const d;
};
