#include "tlsfront.h"

#include <QFile>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

QByteArray readSupportFile(const char* name)
{
    // A missing file stops the run through qFatal rather than serving with an empty certificate or
    // key.
    QFile file(QStringLiteral(ORX_TESTSUPPORT_DIR "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", name);
    return file.readAll();
}

QSslConfiguration& systemConfiguration()
{
    // Taken at first use, which is before trustCertificate() first replaces the default, so
    // trustCertificate(false) restores the CA list from before that first call.
    static QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    return configuration;
}

} // namespace

// Pairs one encrypted outside socket with one plain inside connection, owns both as children, and
// deletes itself once either side closes.
class TlsRelay : public QObject
{
public:
    TlsRelay(TlsFrontPrivate* owner, QSslSocket* outside, quint16 targetPort);

    void relayOutside();
    void closeBoth();

    TlsFrontPrivate* owner;
    QSslSocket* outside;
    QTcpSocket* inside = nullptr;
    quint16 targetPort;
    // Decrypted bytes read while the inside connection is still connecting; written out and
    // cleared once it connects.
    QByteArray pending;
};

class TlsServer : public QTcpServer
{
public:
    explicit TlsServer(TlsFrontPrivate* owner)
        : owner(owner)
    {}

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    TlsFrontPrivate* owner;
};

class TlsFrontPrivate
{
public:
    explicit TlsFrontPrivate(TlsFront* q, quint16 targetPort)
        : q(q)
        , targetPort(targetPort)
        , server(this)
    {}

    TlsFront* q;
    quint16 targetPort;
    TlsServer server;
    QSslCertificate certificate;
    QSslKey key;
    int encrypted = 0;
    int failed = 0;
};

TlsRelay::TlsRelay(TlsFrontPrivate* owner, QSslSocket* outside, quint16 targetPort)
    : owner(owner)
    , outside(outside)
    , targetPort(targetPort)
{
    outside->setParent(this);
    connect(outside, &QSslSocket::encrypted, this, [this]() {
        // Counted for every finished handshake, whether or not the inside connection later works.
        ++this->owner->encrypted;
        inside = new QTcpSocket(this);
        connect(inside, &QTcpSocket::connected, this, [this]() {
            inside->write(pending);
            pending.clear();
        });
        connect(inside, &QTcpSocket::readyRead, this, [this]() { this->outside->write(inside->readAll()); });
        connect(inside, &QTcpSocket::disconnected, this, [this]() { closeBoth(); });
        connect(inside, &QTcpSocket::errorOccurred, this, [this]() { closeBoth(); });
        // relayOutside() runs at once so that data decrypted along with the handshake moves into
        // pending while the inside socket connects.
        inside->connectToHost(QHostAddress(QHostAddress::LocalHost), this->targetPort);
        relayOutside();
    });
    connect(outside, &QSslSocket::readyRead, this, [this]() { relayOutside(); });
    connect(outside, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
            [this]() { ++this->owner->failed; });
    connect(outside, &QSslSocket::disconnected, this, [this]() { closeBoth(); });
}

void TlsRelay::relayOutside()
{
    // Before the handshake, or before the inside socket exists, nothing is read: the bytes wait in
    // the outside socket until the encrypted handler calls this again.
    if (!outside->isEncrypted() || !inside)
        return;
    const QByteArray data = outside->readAll();
    if (inside->state() == QAbstractSocket::ConnectedState)
        inside->write(data);
    else
        pending += data;
}

void TlsRelay::closeBoth()
{
    // Either side closing closes the other; deleteLater is used because this runs inside a signal
    // from one of the relay's own sockets.
    if (inside && inside->state() != QAbstractSocket::UnconnectedState)
        inside->disconnectFromHost();
    if (outside->state() != QAbstractSocket::UnconnectedState)
        outside->disconnectFromHost();
    deleteLater();
}

void TlsServer::incomingConnection(qintptr descriptor)
{
    // Made without a parent: the relay takes it over as a child, or it is deleted here when the
    // descriptor cannot be adopted.
    auto* socket = new QSslSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(owner->certificate);
    socket->setPrivateKey(owner->key);
    // Clients are not asked for certificates.
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    auto* relay = new TlsRelay(owner, socket, owner->targetPort);
    // Parented to the front, so the front's destructor finds it among its direct children.
    relay->setParent(owner->q);
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QAbstractSocket::errorOccurred), relay,
            [owner = owner, socket]() {
                // An error after a finished handshake, such as the client hanging up, is not
                // counted as a failure.
                if (!socket->isEncrypted())
                    ++owner->failed;
            });
    socket->startServerEncryption();
}

TlsFront::TlsFront(quint16 targetPort, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<TlsFrontPrivate>(this, targetPort))
{
    d->certificate = certificate();
    d->key = QSslKey(readSupportFile("standin-key.pem"), QSsl::Rsa, QSsl::Pem);
}

TlsFront::~TlsFront()
{
    // Relays are deleted here, while the private part they point to still exists; left to QObject,
    // they would be deleted only after it is gone.
    const auto relays = findChildren<TlsRelay*>(QString(), Qt::FindDirectChildrenOnly);
    qDeleteAll(relays);
}

bool TlsFront::start(quint16 port)
{
    // Listens only on loopback; port 0 picks a free port, which port() then reports.
    return d->server.listen(QHostAddress(QHostAddress::LocalHost), port);
}

quint16 TlsFront::port() const
{
    return d->server.serverPort();
}

int TlsFront::encryptedCount() const
{
    return d->encrypted;
}

int TlsFront::failedCount() const
{
    return d->failed;
}

QSslCertificate TlsFront::certificate()
{
    return QSslCertificate(readSupportFile("standin-cert.pem"), QSsl::Pem);
}

void TlsFront::trustCertificate(bool trust)
{
    // Starts from the configuration saved at first use, so each call replaces the CA list instead
    // of adding to it.
    QSslConfiguration configuration = systemConfiguration();
    if (trust)
        configuration.setCaCertificates({certificate()});
    QSslConfiguration::setDefaultConfiguration(configuration);
}
