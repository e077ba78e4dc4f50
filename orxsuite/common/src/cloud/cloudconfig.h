#pragma once

#include <QString>
#include <QVector>

// Build settings of the cloud connection and the values its classes share.
class CloudConfig
{
public:
    // The cloud's API key, sent as "x-api-key" with every REST, GraphQL and token request.
    static QString apiKey();
    static QString host();
    static QString defaultRestUrl();    // https://<host>/v2
    static QString defaultAuthUrl();    // https://<host>/login/authorize
    static QString defaultGraphqlUrl(); // https://<host>/v2/appsync-url
    // The web application and the login service that signs users in through the browser.
    static QString defaultWebAppUrl();     // https://<web application host>
    static QString defaultLoginUrl();      // https://<login host>/login
    static QString defaultLoginErrorUrl(); // https://<login host>/error

    // Every cloud HTTP request ends as a network failure when it takes longer than this.
    static constexpr int transferTimeoutMs = 60000;

    // Delays in ms before the next reconnection or token retry, indexed by min(count, 9).
    static QVector<int> backoffTable();
    static int backoffDelay(const QVector<int>& table, int count);

    // Retries of what the cloud did not take (a report, a meta, a subscription): the first delay,
    // doubled after every further failure up to the longest.
    static constexpr int retryFirstMs = 5000;
    static constexpr int retryMaxMs = 300000;
    // The delay after the given number of failures before (0: the first retry).
    static int retryDelay(int failures, int firstMs = retryFirstMs, int maxMs = retryMaxMs);
};
