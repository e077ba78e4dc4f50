/*
 * Declares the service whose start and stop slots drive the connector's Orxlink application.
 */
#pragma once

#include "application/service.h"
#include "orxlink.h"

// The connector's service "Orxlink".
class OrxlinkService : public Service<Orxlink>
{
    Q_OBJECT
public:
    OrxlinkService(int argc, char** argv);

public slots:
    void start() override;
    void stop() override;
};
