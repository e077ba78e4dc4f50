/*
 * Supplies the cloud's hosts and API key, each replaceable by a preprocessor definition at build
 * time, the service URLs built from them, and the delay rules that reconnection, lookups and
 * retries share.
 */
#include "cloud/cloudconfig.h"

#include <QtGlobal>

#ifndef ORX_CLOUD_HOST
#define ORX_CLOUD_HOST "api.orvex.invalid"
#endif
#ifndef ORX_WEBAPP_HOST
#define ORX_WEBAPP_HOST "app.orvex.invalid"
#endif
#ifndef ORX_LOGIN_HOST
#define ORX_LOGIN_HOST "login.orvex.invalid"
#endif
#ifndef ORX_CLOUD_API_KEY
#define ORX_CLOUD_API_KEY "OrvexPlaceholderApiKey000000000000000000"
#endif

QString CloudConfig::apiKey()
{
    return QStringLiteral(ORX_CLOUD_API_KEY);
}

QString CloudConfig::host()
{
    return QStringLiteral(ORX_CLOUD_HOST);
}

QString CloudConfig::defaultRestUrl()
{
    return QStringLiteral("https://%1/v2").arg(host());
}

QString CloudConfig::defaultAuthUrl()
{
    return QStringLiteral("https://%1/login/authorize").arg(host());
}

QString CloudConfig::defaultGraphqlUrl()
{
    return QStringLiteral("https://%1/v2/appsync-url").arg(host());
}

QString CloudConfig::defaultWebAppUrl()
{
    return QStringLiteral("https://" ORX_WEBAPP_HOST);
}

QString CloudConfig::defaultLoginUrl()
{
    return QStringLiteral("https://" ORX_LOGIN_HOST "/login");
}

QString CloudConfig::defaultLoginErrorUrl()
{
    return QStringLiteral("https://" ORX_LOGIN_HOST "/error");
}

QVector<int> CloudConfig::backoffTable()
{
    return {5000, 5000, 5000, 30000, 30000, 30000, 300000, 300000, 300000, 7200000};
}

int CloudConfig::backoffDelay(const QVector<int>& table, int count)
{
    if (table.isEmpty())
        return 0;
    // Counts past the end reuse the last entry and negative counts the first; with the ten-entry
    // table, count 12 gives entry 9, 7200000 ms.
    return table.at(qBound(0, count, table.size() - 1));
}

int CloudConfig::retryDelay(int failures, int firstMs, int maxMs)
{
    qint64 delay = qMax(0, firstMs);
    // With 5000 and 300000, 0 failures give 5000 and 3 give 40000, while 6 doublings reach 320000,
    // which is capped to 300000; the loop also stops once the delay reaches maxMs, and a zero or
    // negative first delay stays 0.
    for (int i = 0; i < failures && delay > 0 && delay < maxMs; ++i)
        delay *= 2;
    // The qint64 keeps the last doubling from overflowing, and a max below the first delay makes
    // the first delay the cap.
    return int(qMin<qint64>(delay, qMax(firstMs, maxMs)));
}
