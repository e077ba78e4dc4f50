#pragma once

#include <memory>

#include <QObject>
#include <QSslCertificate>

class TlsFrontPrivate;

// Terminates TLS on 127.0.0.1 with the test certificate (tests/support/standin-cert.pem, valid for
// 127.0.0.1 and localhost) and relays the plain bytes to a port on 127.0.0.1. Nothing is relayed
// before the handshake has completed.
class TlsFront : public QObject
{
    Q_OBJECT
public:
    explicit TlsFront(quint16 targetPort, QObject* parent = nullptr);
    ~TlsFront() override;

    bool start(quint16 port = 0);
    quint16 port() const;
    // Handshakes that completed, and those that failed.
    int encryptedCount() const;
    int failedCount() const;

    static QSslCertificate certificate();
    // Makes the process-wide default TLS configuration trust the test certificate (and nothing
    // else), or restores the system's configuration.
    static void trustCertificate(bool trust);

private:
    std::unique_ptr<TlsFrontPrivate> const d;
};
