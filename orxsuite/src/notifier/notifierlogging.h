#pragma once

#include <QLoggingCategory>

// "orx.notifier": the notifier program and its tray.
Q_DECLARE_LOGGING_CATEGORY(lcNotifier)
