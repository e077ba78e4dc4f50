/*
 * Runs one updater pass with debug logs off and info logs on; a start that throws exits with
 * CheckFailed and no event loop runs.
 */
#include <stdexcept>

#include <QLoggingCategory>

#include "orxrenew.h"

int main(int argc, char** argv)
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true"));
    Orxrenew renew(argc, argv);
    try {
        renew.start();
    } catch (const std::runtime_error& e) {
        qCritical("%s", e.what());
        return Orxrenew::CheckFailed;
    }
    return renew.exec();
}
