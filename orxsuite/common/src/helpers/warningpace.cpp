/*
 * An invalid timer means it was never due, so the first call passes.
 */
#include "helpers/warningpace.h"

bool WarningPace::due(qint64 intervalMs)
{
    if (m_last.isValid() && !m_last.hasExpired(intervalMs))
        return false;
    m_last.start();
    return true;
}
