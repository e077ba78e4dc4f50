// Prints what the connector's helpers see on this machine and logs it to the log file.
#include <cstdio>
#include <stdexcept>

#include <QCoreApplication>
#include <QLoggingCategory>

#include "helpers/logger.h"
#include "helpers/networkhelper.h"
#include "helpers/systemhelper.h"

Q_LOGGING_CATEGORY(lcInfo, "orxlink")

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    try {
        // Runs before the Logger exists, so a failure is reported straight to stderr and the tool
        // exits with status 1.
        SystemHelper::initConfigurationPath();
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    Logger logger(nullptr, true);
    // Turns off debug output for every category and turns on info output, so the qCInfo lines
    // below are emitted.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true"));

    qCInfo(lcInfo) << "machine id:" << SystemHelper::machineId();
    qCInfo(lcInfo) << "client identity:" << SystemHelper::userIdentity();
    qCInfo(lcInfo) << "system:" << SystemHelper::productType() << SystemHelper::productVersion();
    // The count is logged first, then one line per entry with its interface name, IP address and
    // hardware address.
    const auto entries = NetworkHelper::addressEntries(StringFilter{});
    qCInfo(lcInfo) << "discovery interfaces:" << entries.size();
    for (const InterfaceAddressEntry& e : entries)
        qCInfo(lcInfo) << " " << e.interfaceName << e.entry.ip().toString() << e.hardwareAddress;

    // Plain printf bypasses the Qt filter rules, so the log path always reaches stdout.
    std::printf("Log file: %s\n", qPrintable(Logger::fileName()));
    return 0;
}
