#pragma once

#include <memory>

#include <QString>

#include "application/httpserverapplication.h"

class OrxbellPrivate;
class QApplication;
class QHttpRequest;
class QHttpResponse;

// The tray notifier's application object: creates the application and the local HTTP server, and
// wires the notifier's storage, cloud manager, tray and state exchange with the connector.
class Orxbell : public HttpServerApplication
{
    Q_OBJECT
public:
    // argc is kept by reference by the application: it must outlive this object.
    Orxbell(int& argc, char** argv, int port);
    ~Orxbell() override;

    // The name of the notifier's local socket, and the message that asks the notifier listening
    // there to quit.
    static QString serverName();
    static QByteArray shutdownMessage();

    // The parser's message when the command line was rejected; empty otherwise.
    QString commandLineError() const;
    // The HTTP server's handler; runs on the server's thread.
    void onHttpRequest(QHttpRequest* request, QHttpResponse* response);

public slots:
    void onHttpServerStarted(int port);

private:
    Q_DECLARE_PRIVATE(Orxbell)
    std::unique_ptr<QApplication> m_core;
};
