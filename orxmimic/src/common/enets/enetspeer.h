#pragma once

#include <memory>

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include "helpers/interfaceaddressentry.h"

class EnetsPeerPrivate;

// The simulator's side of the discovery protocol: answers discover and get requests as a device.
// Every call is handed to the worker on the thread "Enets" in call order; none waits for it.
class EnetsPeer : public QObject
{
    Q_OBJECT
public:
    explicit EnetsPeer(QObject* parent = nullptr);
    ~EnetsPeer() override;

    // Seams for tests; left alone, the system's interfaces and 255.255.255.255 are used.
    void setAddressEntries(const QList<InterfaceAddressEntry>& entries);
    void setReplyAddress(const QHostAddress& address);
    // Runs the interface check now and returns once it has finished.
    void checkInterfaces();

public slots:
    void start(ushort requestPort, ushort responsePort);
    void start(ushort requestPort);
    void start();
    void stop();
    void setEnetsName(const QString& name);
    void setEnetsDescription(const QString& description);
    void setHostEnabled(bool enabled);
    void setHostEnabled();
    void setValue(const QString& name, const QString& value);
    void setNetworkAddressState(const QString& address, bool enable);

private:
    std::unique_ptr<EnetsPeerPrivate> const d;
};
