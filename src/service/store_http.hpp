#pragma once
// The HTTP path's store: the line-protocol HTTP writer behind the StoreWriter seam, and the
// shared HttpStore that main builds from the settings.
//
// Thread safety: MakeHttpStore at start, on the main task. Each writer it hands out belongs to
// one partition's thread.

#include <memory>

#include "platform/base/result.hpp"
#include "platform/net/tls_context.hpp"
#include "service/conf/settings.hpp"
#include "service/http_ingest.hpp"

namespace service {

// The store of settings.influx_url with its credentials and batch settings, and for an https
// URL its one TLS context: the system's roots plus settings.influx_ca_file, with the host name
// checked. Fails with the one line to print (naming MIRABELT_INFLUX_CA_FILE when that file
// cannot be used). REQUIRES: settings.influx_url passed conf::Load.
platform::base::Result<std::unique_ptr<HttpStore>> MakeHttpStore(const conf::Settings& settings);

}  // namespace service
