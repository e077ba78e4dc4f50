#include <QLoggingCategory>

#include "notifiermain.h"

int main(int argc, char** argv)
{
    // The default rules hold from the first line on; the start-up set-up sets them again.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true"));
    return notifierMain(argc, argv);
}
