#include <QLoggingCategory>
#include <QtGlobal>

#include "orxlinkservice.h"
#include "platform/consolecontrolhandler.h"
#include "platform/platform.h"

int main(int argc, char** argv)
{
#ifdef ORX_HEAP_GLIBC
    // Each device runs five threads, and glibc gives threads up to eight heap arenas per core.
    // Values pass from thread to thread: every arena kept its own share of freed pieces, and the
    // heap crept up for hours (0.1 MB a minute per 100 devices) while the memory in use stayed
    // flat. Two arenas reuse what is freed and level off within minutes. Set before any thread
    // starts. (The linked heaps hand freed memory back on their own; see orxsuite/heap.)
    Platform::limitHeapArenas(Platform::manyThreadHeapArenas);
#endif
    // The service runs a thread with an event loop per device: Qt's own event dispatcher costs
    // each of them less than GLib's. Set before any event loop exists; a value given is kept.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // A stop request (SIGTERM, Ctrl-C, ...) from here on is held until the application can take
    // it: the start-up then ends as cleanly as a running connector.
    ConsoleControlHandler::ensureStarted();
    // The default rules hold from the first line on; the start-up set-up sets them again.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true"));
    int result = 0;
    {
        OrxlinkService service(argc, argv);
        result = service.exec();
    }
    return result;
}
