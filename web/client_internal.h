// Internal to web/: what every request of the internet client shares: the
// process-wide set-up of libcurl, the route override, the proxy setting and
// the cache of kept-alive connections. Not for callers outside web/.
//
// Thread-safe throughout.
#pragma once

#include <curl/curl.h>

#include <string>

#include "web/web.h"

namespace qm::inet {

// Initialises libcurl once for the process (idempotent).
void global_init();

// The route override ("HOST:PORT:ADDRESS:PORT", empty: none) as last set.
std::string route_override();
// The proxy setting as last set.
ProxySetting proxy_setting();

// Attaches `easy` to the process-wide share of kept-alive connections, DNS
// answers, TLS sessions and the public-suffix list. False when libcurl
// refused; without a share (libcurl could not make one) the transfer keeps
// nothing and the answer is true.
bool attach_connection_share(CURL* easy);
// Closes the connections of shares given up by inet_close_connections()
// that no transfer uses any more. Called once a transfer has let go of its
// share, so that a late transfer's connections close when it has gone.
void close_retired_shares();

}  // namespace qm::inet
