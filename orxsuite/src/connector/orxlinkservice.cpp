/*
 * Forwards the service's start and stop to its Orxlink application, doing nothing while no
 * application exists.
 */
#include "orxlinkservice.h"

OrxlinkService::OrxlinkService(int argc, char** argv)
    : Service<Orxlink>(argc, argv, QStringLiteral("Orxlink"), nullptr)
{
}

void OrxlinkService::start()
{
    if (application())
        application()->start();
}

void OrxlinkService::stop()
{
    if (application())
        application()->stop();
}
