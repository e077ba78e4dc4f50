#include <QLoggingCategory>
#include <QtGlobal>

#include "orxlinkservice.h"

int main(int argc, char** argv)
{
    // The service runs a thread with an event loop per device: Qt's own event dispatcher costs
    // each of them less than GLib's. Set before any event loop exists; a value given is kept.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // The default rules hold from the first line on; the start-up set-up sets them again.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true"));
    int result = 0;
    {
        OrxlinkService service(argc, argv);
        result = service.exec();
    }
    return result;
}
