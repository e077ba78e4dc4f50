// Reads arbitrary bytes as a message on the notifier's socket and checks what it makes of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "orxbell_p.h"

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    using Kind = OrxbellPrivate::Message::Kind;
    const OrxbellPrivate::Message message = OrxbellPrivate::readMessage(bytes);
    // Only the exact bytes of the shutdown text make a Shutdown message; any other bytes, a prefix
    // or a longer text among them, must give another kind.
    check((message.kind == Kind::Shutdown) == (bytes == QByteArrayLiteral("NOTIFIER_SHUTDOWN")));
    check(message.kind == Kind::State || message.reports.isEmpty());
    for (const QVariantMap& report : message.reports) {
        QString name;
        SystemTray::State state = SystemTray::State(0);
        // A report that reads must name the map's first key and carry a state within the range
        // from NotAuthorized to CloudConnected.
        if (OrxbellPrivate::readReport(report, &name, &state)) {
            check(name == report.firstKey());
            check(state >= SystemTray::NotAuthorized && state <= SystemTray::CloudConnected);
        }
    }
    return 0;
}
