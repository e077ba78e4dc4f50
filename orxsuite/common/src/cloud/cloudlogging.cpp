/*
 * Defines the cloud connection's logging categories under the names that its header declares.
 */
#include "cloud/cloudlogging.h"

Q_LOGGING_CATEGORY(lcOAuth, "oauth")
Q_LOGGING_CATEGORY(lcRest, "orx.rest")
Q_LOGGING_CATEGORY(lcRestApi, "orx.rest.api")
Q_LOGGING_CATEGORY(lcGraphQL, "orxlink.graphql")
Q_LOGGING_CATEGORY(lcAppSync, "orxlink.appsync.websocket")
Q_LOGGING_CATEGORY(lcWebSockets, "websockets")
