#pragma once

// The messages the connector and the notifier exchange over their local sockets are URLs on one
// base; receivers look only at the path and the query.
namespace CloudMessages {
inline constexpr char baseUrl[] = "orx://orvex.local";
} // namespace CloudMessages
