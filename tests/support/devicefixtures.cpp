#include "devicefixtures.h"

#include <QObject>
#include <QTest>

#include "device/device.h"

bool startAndWait(Device& device)
{
    QObject receiver;
    bool ready = false;
    QObject::connect(&device, &Device::initialized, &receiver, [&ready]() { ready = true; });
    device.start();
    return QTest::qWaitFor([&ready]() { return ready; }, 10000);
}

QVariantMap readTree(const std::function<void(QObject*, AbstractDevice::MapCallback)>& read)
{
    QObject context;
    QVariantMap result;
    bool done = false;
    read(&context, [&](const QVariantMap& map) {
        result = map;
        done = true;
    });
    if (!QTest::qWaitFor([&done]() { return done; }, 10000))
        qWarning("no answer");
    return result;
}
