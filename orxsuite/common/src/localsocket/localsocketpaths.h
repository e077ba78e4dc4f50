#pragma once

#include <QString>

// Where the socket file of a local socket name lives. A name that holds a '/' is a path already.
namespace LocalSocketPaths {
// The root-owned folder systemd makes for the connector service.
inline constexpr char serviceRuntimeFolder[] = "/run/orvex";

// A server's file: in the folder named by RUNTIME_DIRECTORY when set, else in TMPDIR.
QString serverPath(const QString& name);
// Where a client looks: the service's runtime folder when the name is there, else TMPDIR.
QString clientPath(const QString& name);
} // namespace LocalSocketPaths
