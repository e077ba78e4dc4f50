#pragma once

#include <QLoggingCategory>

// "orxlink.enets": the discovery peer and manager.
Q_DECLARE_LOGGING_CATEGORY(lcEnets)
