#include <QLoggingCategory>

#include "orxlinkservice.h"

int main(int argc, char** argv)
{
    // The default rules hold from the first line on; the start-up set-up sets them again.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true"));
    int result = 0;
    {
        OrxlinkService service(argc, argv);
        result = service.exec();
    }
    return result;
}
