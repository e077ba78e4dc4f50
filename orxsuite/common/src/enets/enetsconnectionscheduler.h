#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class EnetsPeer;
class EnetsConnectionSchedulerPrivate;

// Starts and stops a discovery peer and sends a discover request at a fixed interval, drawn at
// random once per start between two bounds in seconds.
class EnetsConnectionScheduler : public QObject
{
    Q_OBJECT
public:
    // The peer must not be null; it becomes the parent.
    explicit EnetsConnectionScheduler(EnetsPeer* peer);
    ~EnetsConnectionScheduler() override;

    virtual void start(int detectionIntervalMin, int detectionIntervalMax);
    virtual void stop();

    // The interval of the last start, in seconds.
    int interval() const;

    static constexpr int defaultIntervalMin = 20;
    static constexpr int defaultIntervalMax = 30;

    // The discovery interval in seconds for the bounds: lo + ((hi - lo) * draw) / 2^32, so hi
    // itself is never drawn. Equal bounds take no draw; reversed bounds are swapped with a
    // warning; a bound of 0 or below gives the defaults with a warning; an interval whose
    // milliseconds do not fit a timer is capped at 24 hours with a warning.
    static int drawInterval(int min, int max, const std::function<quint32()>& draw);
    // A port from an environment value: a decimal number from 1 to 65535, else the default
    // (with a warning when the value was set).
    static quint16 portFromText(const char* variable, const QByteArray& text, bool isSet,
                                quint16 defaultPort);

private:
    std::unique_ptr<EnetsConnectionSchedulerPrivate> const d;
};
