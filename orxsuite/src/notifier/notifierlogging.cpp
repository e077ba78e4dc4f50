/*
 * Defines the notifier's logging category "orx.notifier".
 */
#include "notifierlogging.h"

Q_LOGGING_CATEGORY(lcNotifier, "orx.notifier")
