#pragma once

#include <QObject>

class SsdpMessage;
class SsdpSocketPrivate;

// The SSDP multicast sockets: one receiving and one sending socket per interface that can
// multicast. Every valid message received goes to handleMessage.
class SsdpSocket : public QObject
{
    Q_OBJECT
public:
    explicit SsdpSocket(QObject* parent = nullptr);
    ~SsdpSocket() override;

    virtual void start();
    virtual void stop();
    // One valid message that any of the sockets received.
    virtual void handleMessage(const SsdpMessage& message) = 0;

protected:
    SsdpSocket(SsdpSocketPrivate& dd, QObject* parent);
    SsdpSocketPrivate* const d_ptr;

private:
    Q_DECLARE_PRIVATE(SsdpSocket)
    Q_DISABLE_COPY(SsdpSocket)
};
