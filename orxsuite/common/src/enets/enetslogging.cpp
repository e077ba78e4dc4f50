/*
 * Defines the shared lcEnets category declared in the header.
 */
#include "enets/enetslogging.h"

Q_LOGGING_CATEGORY(lcEnets, "orxlink.enets")
