#pragma once

#include <QElapsedTimer>

// Paces a warning that may repeat: due the first time, then again only once the interval has
// passed since it was last due.
class WarningPace
{
public:
    bool due(qint64 intervalMs);

private:
    QElapsedTimer m_last;
};
