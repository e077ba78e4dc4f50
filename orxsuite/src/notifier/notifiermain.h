#pragma once

#include <functional>

class Orxbell;

// True when no other notifier instance answers on the socket "Orxbell" any more: up to four
// shutdown requests 500 ms apart, then one deciding look.
bool shutdownRunningInstance();
// Writes the shutdown message to the socket "Orxbell".
void sendShutdownRequest();
// The notifier's entry point: the handover, then the application until it quits. created runs
// once the application object exists (tests).
int notifierMain(int argc, char** argv, const std::function<void(Orxbell&)>& created = {});
