#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariantMap>

#include "helpers/stringtypes.h"

class Device;
class DeviceManager;
class EnetsManager;
class Logger;
class VirtualDevicePrivate;

// The connector's own device: found by the machine id or made once, its identity and addresses
// written at every start, its interface settings applied to discovery, and the log's warnings and
// errors added to its messages while its config "logMessage" is true.
class VirtualDevice : public QObject
{
    Q_OBJECT
public:
    // logger may be null: then nothing is forwarded.
    VirtualDevice(DeviceManager* registry, EnetsManager* discovery, Logger* logger,
                  QObject* parent = nullptr);
    ~VirtualDevice() override;

    static QVariantMap createVirtualValueData(const QString& flatKey, const QString& leafName,
                                              const QVariant& value);
    static QVariantMap virtualDeviceMeta(const QUuid& uuid);
    // address and hardwareAddress: of the first usable interface, else the defaults.
    static QVariantMap virtualDeviceValues(const QString& address, const QString& hardwareAddress);
    static QVariantMap virtualDeviceMessage(const QString& level, const QString& message);
    // One entry per child of the interfaces node: enabled when its "value" is true.
    static StringFilter interfaceFilter(const QVariantMap& children);

    void initVirtualDevice();
    void setupVirtualDevice(Device* found);
    void writeVirtualDeviceMeta(Device* device, std::function<void()> completion);
    void writeVirtualDeviceValues(Device* device, std::function<void()> completion);
    void addVirtualDeviceMessage(Device* device, const QString& level, const QString& message);
    void setupOrxlinkDeviceListeners(Device* device);
    void applyInterfaceFilter(const QVariantMap& children);
    // The parts of a cloud transaction for the own device that name interfaces under
    // "settings.enets.interfaces": their nodes are made before the transaction is written, and
    // once it is, their values are written and they are "Confirmed". Other parts are left alone.
    void writeInterfaceNodes(Device* device, const QVariantMap& transaction);
    void applyInterfaceTransaction(Device* device, const QVariantMap& transaction);
    // The own device once it is set up; null before.
    Device* device() const;

    void connectLogMessages(Device* device);
    void forwardLogMessage(Device* device, const QString& level, const QString& message);

    // Forwarded log lines: at most logForwardLimit per window (a minute), the rest counted in one
    // line when the window ends. Lines logged on the own device's threads are not forwarded.
    static const int logForwardLimit = 10;
    void setLogForwardWindow(int ms);
    // The device log lines go to; null until connectLogMessages.
    Device* logDevice() const;

private:
    void endLogForwardWindow();

    std::unique_ptr<VirtualDevicePrivate> const d;
};
