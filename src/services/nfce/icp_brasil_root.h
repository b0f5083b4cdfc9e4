#pragma once

namespace balcor::nfce {

/// The public root certificate of ICP-Brasil (v5), PEM, trusted for the state's hosts only.
const char *icpBrasilRootPem();

} // namespace balcor::nfce
