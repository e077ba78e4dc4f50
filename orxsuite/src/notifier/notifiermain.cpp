#include "notifiermain.h"

#include <cstdio>

#include <QLoggingCategory>
#include <QThread>

#include "application/singleapplication.h"
#include "localsocket/localserver.h"
#include "orxbell.h"
#include "signinflow.h"

namespace {
const int answerTimeoutMs = 1000;
// The local server decides in its own thread; on a busy machine that takes longer than an answer.
const int startDecisionTimeoutMs = 30000;
} // namespace

bool shutdownRunningInstance()
{
    int counter = 4;
    while (SingleApplication::isRunning(Orxbell::serverName(), answerTimeoutMs) && counter > 0) {
        sendShutdownRequest();
        QThread::msleep(500);
        --counter;
    }
    if (counter == 0)
        return !SingleApplication::isRunning(Orxbell::serverName(), answerTimeoutMs);
    return true;
}

void sendShutdownRequest()
{
    LocalServer::write(Orxbell::serverName(), Orxbell::shutdownMessage(), answerTimeoutMs);
}

int notifierMain(int argc, char** argv, const std::function<void(Orxbell&)>& created)
{
    if (!shutdownRunningInstance()) {
        qCritical("Tried to shutdown running instance of notifier - but failed");
        return -1;
    }
    const int port = SignInFlow::portFromEnvironment(QProcessEnvironment::systemEnvironment());
    int result = 0;
    {
        Orxbell app(argc, argv, port);
        // Another notifier took the name after the handover: this one would run without its inbox.
        // (The look also waits for the local server to have started: until then a second notifier
        // could neither hand over to this one nor take the name.)
        const bool second = app.isSecondInstance(startDecisionTimeoutMs);
        if (!app.commandLineError().isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(app.commandLineError()));
            return 1;
        }
        if (second) {
            qCritical("Tried to shutdown running instance of notifier - but failed");
            return -1;
        }
        if (created)
            created(app);
        result = app.exec();
    }
    return result;
}
