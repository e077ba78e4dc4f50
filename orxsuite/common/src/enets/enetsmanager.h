#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "enets/deviceenetssettings.h"
#include "enets/enetsinformation.h"
#include "helpers/stringtypes.h"

class EnetsPeer;
class EnetsManagerPrivate;

// Discovery's schedule and bookkeeping: asks every device that answers a discover request for its
// identity, keeps the latest identity by serial number and reports what is new or changed; writes
// network settings to a device on behalf of its discovery connector.
class EnetsManager : public QObject
{
    Q_OBJECT
public:
    explicit EnetsManager(QObject* parent = nullptr);
    ~EnetsManager() override;

    void startDetection(int min, int max);
    void removeInformation(const QString& sn);
    // What discovery holds for a serial number, if anything.
    std::optional<EnetsInformation> information(const QString& sn) const;

    // Test seam: the peer, to point it at loopback before startDetection.
    EnetsPeer* peer() const;
    // Test seam: how many serial numbers discovery keeps (10,000); answers with new ones beyond
    // are dropped with a warning once a minute.
    void setInformationLimit(int limit);

signals:
    void networkConfigApplied(QObject* origin);
    void networkConfigApplicationFailed(QObject* origin);
    void discoveredInformationChanged(EnetsInformation information);

public slots:
    void setInterfaceFilter(const StringFilter& interfaceFilter);
    void applyNetworkConfig(const DeviceEnetsSettings& conf);

private:
    std::unique_ptr<EnetsManagerPrivate> const d;
};
