/*
 * Keeps a list of service records that mirrors one SsdpClientSocket's cache, and reports the
 * records' addresses. start() creates the socket, sends one search and connects the cache signal
 * directly to ClientBasePrivate::update(). update() compares the cache with the records and emits
 * servicesChanged only when they differ; the private object's signal is passed on as the client's
 * own. stop() detaches and drops the socket, so a later start() builds a fresh socket with an
 * empty cache.
 */
#include "clientbase.h"

#include <algorithm>

#include "clientbase_p.h"
#include "ssdpclientsocket.h"

ClientBasePrivate::ClientBasePrivate(ClientBase* client, const QString& searchTarget, int port)
    : QObject(client)
    , port(port)
    , searchTarget(searchTarget)
    , q(client)
{}

void ClientBasePrivate::update()
{
    // The cache is copied once, so every lookup below sees one snapshot.
    const QList<SsdpServiceEntry> cache = socket->serviceCache();
    const auto cached = [&cache](const QString& usn) {
        return std::any_of(cache.cbegin(), cache.cend(),
                           [&usn](const SsdpServiceEntry& e) { return e.usn == usn; });
    };

    const int before = services.size();
    // Drops each record whose USN has left the cache, e.g. after an ssdp:byebye; the remaining
    // records keep their order.
    services.erase(std::remove_if(services.begin(), services.end(),
                                  [&cached](const Record& record) { return !cached(record.usn); }),
                   services.end());
    bool changed = services.size() != before;

    // Entries new to the records are appended in cache order, and changed ones are replaced in
    // place. Example: records a,c and cache b,a give c removed and b appended, so the addresses go
    // out as [a, b].
    for (const SsdpServiceEntry& entry : cache) {
        const Record wanted{entry.senderAddress, entry.usn, entry.senderAddress};
        const auto it = std::find_if(services.begin(), services.end(),
                                     [&entry](const Record& record) { return record.usn == entry.usn; });
        if (it == services.end()) {
            services.append(wanted);
            changed = true;
        } else if (it->name != wanted.name || it->address != wanted.address) {
            *it = wanted;
            changed = true;
        }
    }

    // A repeated answer that alters no record emits nothing.
    if (!changed)
        return;
    QList<QString> addresses;
    addresses.reserve(services.size());
    for (const Record& record : qAsConst(services))
        addresses.append(record.address);
    emit servicesChanged(addresses);
}

ClientBase::ClientBase(const QString& searchTarget, int port, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<ClientBasePrivate>(this, searchTarget, port))
{
    connect(d.get(), &ClientBasePrivate::servicesChanged, this, &ClientBase::servicesChanged);
}

ClientBase::~ClientBase() = default;

QString ClientBase::searchTarget() const
{
    return d->searchTarget;
}

int ClientBase::port() const
{
    return d->port;
}

void ClientBase::start()
{
    if (d->socket)
        return;
    // The search uses mx 0, and the port given to the constructor becomes the port for unicast
    // answers.
    d->socket = new SsdpClientSocket(d.get(), 0, d->searchTarget, d->port);
    d->socket->start();
    d->socket->search();
    // Connecting after search() loses no answer, because datagrams are only read once control
    // returns to the event loop. The connection is direct, so update() runs inside handleMessage
    // before it returns.
    connect(d->socket, &SsdpClientSocket::ssdpServiceCacheChanged, d.get(), &ClientBasePrivate::update,
            Qt::DirectConnection);
}

void ClientBase::stop()
{
    if (!d->socket)
        return;
    // Detached first so that no cache signal reaches update() from a socket that is going away;
    // the records stay as they were.
    d->socket->disconnect(d.get());
    d->socket->stop();
    // Stop may come from a handler of the socket's own signal.
    d->socket->deleteLater();
    d->socket = nullptr;
}
