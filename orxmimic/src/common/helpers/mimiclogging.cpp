/*
 * Defines the header's logging categories; each string is the name that logging rules filter on.
 */
#include "helpers/mimiclogging.h"

Q_LOGGING_CATEGORY(lcCore, "core")
Q_LOGGING_CATEGORY(lcGui, "gui")
Q_LOGGING_CATEGORY(lcModbus, "modbus")
Q_LOGGING_CATEGORY(lcNetworkHelper, "NetworkHelper")
Q_LOGGING_CATEGORY(lcNotifier, "notifier")
Q_LOGGING_CATEGORY(lcHelp, "help")
Q_LOGGING_CATEGORY(lcI18n, "18n")
Q_LOGGING_CATEGORY(lcEnets, "enets")
