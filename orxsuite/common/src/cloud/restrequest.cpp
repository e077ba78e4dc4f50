/*
 * Builds a request and forces the cloud API key onto it under the header "x-api-key".
 */
#include "cloud/restrequest.h"

#include "cloud/cloudconfig.h"

RestRequest::RestRequest(RestRequestMethod method, const QString& path, const QByteArray& body,
                         const QMap<QString, QString>& headers, bool requiresAuth)
    : method(method)
    , path(path)
    , body(body)
    , headers(headers)
    , requiresAuth(requiresAuth)
{
    const QString apiKeyHeader = QStringLiteral("x-api-key");
    // QMap keys are case-sensitive, so "X-Api-Key" would otherwise survive next to the inserted
    // key. Every name that matches in any letter case is erased first.
    for (auto it = this->headers.begin(); it != this->headers.end();) {
        if (it.key().compare(apiKeyHeader, Qt::CaseInsensitive) == 0)
            it = this->headers.erase(it);
        else
            ++it;
    }
    this->headers.insert(apiKeyHeader, CloudConfig::apiKey());
}
