#pragma once

#include <QUrl>

namespace balcor {

/// Whether the program may talk to this URL: https anywhere (certificates always verified), plain
/// http only to this machine (the simulators of tests and the demo).
bool isAllowedServiceUrl(const QUrl &url);

/// Whether the host is this machine: localhost, 127.0.0.0/8 or ::1.
bool isLoopbackHost(const QString &host);

} // namespace balcor
