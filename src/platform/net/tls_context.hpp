#pragma once
// The TLS client settings that every connection made with a context shares: the trust roots,
// loaded once, peer verification switched on, and optionally a client certificate for servers
// that ask for one (mutual TLS).
//
// Thread safety: a context is built and given its roots and certificate on one thread at start,
// then only read; any number of threads may connect with it at once. Move-only.

#include <memory>
#include <string>

#include "platform/base/result.hpp"

namespace platform::net {

namespace impl {
struct TlsContextAccess;
}

class TlsClientContext {
 public:
  // A context trusting the system's roots (OpenSSL's default file and folder, which
  // SSL_CERT_FILE and SSL_CERT_DIR override). The default file is read now, whole.
  static base::Result<TlsClientContext> WithSystemRoots();

  // Adds every certificate of the PEM file `path` as a trust root. Fails when the file cannot be
  // read or holds no certificate; the error's text is the cause alone ("no such file or
  // directory", "holds no PEM certificate"), for the caller to name the file its own way.
  // REQUIRES: no connection uses the context yet.
  base::MaybeError AddRootsFrom(const std::string& path);

  // Presents the PEM certificate chain in `certificate_path` (the leaf first) and the PEM private
  // key in `key_path` to servers that ask for a client certificate. Fails when either file cannot
  // be read or parsed, or the key does not belong to the certificate; the error's text is the
  // cause, headed by the file it concerns, so that the caller can name its setting:
  // "certificate: no such file or directory", "key: does not belong to the certificate".
  // REQUIRES: no connection uses the context yet.
  base::MaybeError UseClientCertificate(const std::string& certificate_path,
                                        const std::string& key_path);

  TlsClientContext(TlsClientContext&& other) noexcept;
  TlsClientContext& operator=(TlsClientContext&& other) noexcept;
  ~TlsClientContext();

 private:
  friend struct impl::TlsContextAccess;
  struct Impl;
  explicit TlsClientContext(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::net
