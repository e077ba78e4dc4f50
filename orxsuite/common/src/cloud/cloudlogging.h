#pragma once

#include <QLoggingCategory>

// Logging categories of the cloud connection.
Q_DECLARE_LOGGING_CATEGORY(lcOAuth)      // "oauth"
Q_DECLARE_LOGGING_CATEGORY(lcRest)       // "orx.rest"
Q_DECLARE_LOGGING_CATEGORY(lcRestApi)    // "orx.rest.api"
Q_DECLARE_LOGGING_CATEGORY(lcGraphQL)    // "orxlink.graphql"
Q_DECLARE_LOGGING_CATEGORY(lcAppSync)    // "orxlink.appsync.websocket"
Q_DECLARE_LOGGING_CATEGORY(lcWebSockets) // "websockets"
