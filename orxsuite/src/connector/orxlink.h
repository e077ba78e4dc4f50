#pragma once

#include <memory>

#include "application/httpserverapplication.h"

class OrxlinkPrivate;
class QCoreApplication;

// The connector's application object: creates the core application and the local HTTP server,
// and wires the connector's managers.
class Orxlink : public HttpServerApplication
{
    Q_OBJECT
public:
    // argc is kept by reference by the core application: it must outlive this object.
    Orxlink(int& argc, char** argv);
    ~Orxlink() override;

    void start() override;
    // Stops the HTTP server and quits the event loop.
    void stop() override;

private:
    Q_DECLARE_PRIVATE(Orxlink)
    std::unique_ptr<QCoreApplication> m_core;
};
