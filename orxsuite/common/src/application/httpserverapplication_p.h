/*
 * Holds the private state of the HTTP server application: the thread the server runs on and the
 * worker that lives there.
 */
#pragma once

#include "application/orxapplication_p.h"

class HttpServerApplication;
class HttpServerApplicationWorker;
class QThread;

class HttpServerApplicationPrivate : public OrxApplicationPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(HttpServerApplication)
public:
    explicit HttpServerApplicationPrivate(HttpServerApplication* q);
    ~HttpServerApplicationPrivate() override;

    void setUp(int port);

    QThread* thread = nullptr;
    HttpServerApplicationWorker* worker = nullptr;
};
