/*
 * Builds the OpenSSL client context that TLS connections share. WithSystemRoots must come first,
 * since it makes the SSL_CTX that the other two methods change in place; those read PEM files
 * whole into memory, parse them there and hand the results to OpenSSL. Failures come back as text
 * taken from errno or from OpenSSL's per-thread error queue, which is cleared before each parse so
 * that an older entry is not mistaken for a new one.
 */
#include "platform/net/tls_context.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/errno_text.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/net/impl/openssl_errors.hpp"
#include "platform/net/impl/tls_context_access.hpp"

namespace platform::net {

// SSL_CTX is reference-counted: the deleter drops this object's reference, and a connection made
// from the context holds its own.
struct TlsClientContext::Impl {
  struct Free {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
  };
  std::unique_ptr<SSL_CTX, Free> context;
};

namespace impl {

// Empties the calling thread's error queue, oldest entry first, joining the entries with "; ". The
// result is empty when nothing was queued, and a second call in a row returns nothing.
std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!out.empty()) out += "; ";
    out += buffer;
  }
  return out;
}

// The pointer stays owned by `context`; the caller must not free it.
SSL_CTX* TlsContextAccess::Get(const TlsClientContext& context) {
  return context.impl_->context.get();
}

}  // namespace impl

namespace {

using impl::OpenSslErrors;

struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The whole file; the error's text is errno's alone.
base::Result<std::string> ReadWholeFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Error{base::ErrnoText(errno), errno};
  std::string out;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return out;
    if (n < 0) {
      // A signal that interrupts the read loses no data, so the read is simply tried again.
      if (errno == EINTR) continue;
      return base::Error{base::ErrnoText(errno), errno};
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

// The BIO reads `bytes` in place without copying, so the string must outlive it and stay
// unchanged.
BioPtr MemoryBio(const std::string& bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Every certificate of a PEM text, in order. The loop ends at the first text that is no
// certificate: the end of the text, or a broken block, which must not pass unnoticed.
base::Result<std::vector<X509Ptr>> ReadCertificates(const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  if (!bio) return base::Error{"read it: " + OpenSslErrors()};
  std::vector<X509Ptr> out;
  // The end of the loop is judged by the queue's last entry, so what earlier calls left there has
  // to go first.
  ERR_clear_error();
  for (;;) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    out.push_back(std::move(certificate));
  }
  // Running out of PEM blocks also queues an error, "no start line", and that one is the normal
  // end. With two good certificates and then a damaged block, the last entry is a different one
  // and the whole text is refused, the two good ones included.
  const unsigned long error = ERR_peek_last_error();
  if (error != 0 &&
      !(ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)) {
    // The oldest entry is the one nearest the cause; later ones are added as the failure passes up
    // through the callers.
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    ERR_clear_error();
    return base::Error{std::string("malformed PEM certificate: ") +
                       (reason != nullptr ? reason : "unreadable")};
  }
  ERR_clear_error();
  if (out.empty()) return base::Error{"holds no PEM certificate"};
  return out;
}

}  // namespace

TlsClientContext::TlsClientContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr can delete Impl only where the
// type is complete. A moved-from context has a null impl_ and may only be destroyed or assigned
// to.
TlsClientContext::TlsClientContext(TlsClientContext&& other) noexcept = default;
TlsClientContext& TlsClientContext::operator=(TlsClientContext&& other) noexcept = default;
TlsClientContext::~TlsClientContext() = default;

base::Result<TlsClientContext> TlsClientContext::WithSystemRoots() {
  auto impl = std::make_unique<Impl>();
  impl->context.reset(SSL_CTX_new(TLS_client_method()));
  if (!impl->context) return base::Error{"tls: make the TLS context: " + OpenSslErrors()};
  SSL_CTX* context = impl->context.get();
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    return base::Error{"tls: load the system's trust roots: " + OpenSslErrors()};
  }
  // Without this a client handshake would go on even when the server's chain does not verify.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // With a non-blocking socket, a write may report success after part of the data, and a retried
  // write may pass the same bytes from another address. Without the second mode OpenSSL rejects
  // such a retry as a bad write.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return TlsClientContext(std::move(impl));
}

base::MaybeError TlsClientContext::AddRootsFrom(const std::string& path) {
  auto pem = ReadWholeFile(path);
  if (!pem) return pem.error();
  // The whole file is parsed before the store is touched, so a malformed block adds no root at
  // all.
  auto certificates = ReadCertificates(*pem);
  if (!certificates) return certificates.error();
  X509_STORE* store = SSL_CTX_get_cert_store(impl_->context.get());
  for (const X509Ptr& certificate : *certificates) {
    // The store takes its own reference, so the vector can free its certificates on return.
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      return base::Error{"add a certificate: " + OpenSslErrors()};
    }
  }
  return base::kOk;
}

// Both files are read and parsed before the context changes, so an unreadable file leaves it as it
// was. A failure in the later OpenSSL calls can leave the new certificate in place without its
// key.
base::MaybeError TlsClientContext::UseClientCertificate(const std::string& certificate_path,
                                                        const std::string& key_path) {
  SSL_CTX* context = impl_->context.get();
  auto chain_pem = ReadWholeFile(certificate_path);
  if (!chain_pem)
    return base::Error{"certificate: " + chain_pem.error().text, chain_pem.error().code};
  auto chain = ReadCertificates(*chain_pem);
  if (!chain) return base::Error{"certificate: " + chain.error().text};
  auto key_pem = ReadWholeFile(key_path);
  if (!key_pem) return base::Error{"key: " + key_pem.error().text, key_pem.error().code};
  BioPtr key_bio = MemoryBio(*key_pem);
  if (!key_bio) return base::Error{"key: read it: " + OpenSslErrors()};
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return base::Error{"key: holds no unencrypted PEM private key"};
  }
  // The leaf goes in first: it becomes the current certificate, to which the chain calls and the
  // key check below apply. front() exists because ReadCertificates fails on an empty list.
  if (SSL_CTX_use_certificate(context, chain->front().get()) != 1) {
    return base::Error{"certificate: " + OpenSslErrors()};
  }
  // Drops intermediates from an earlier call, which would otherwise be sent along with the new
  // leaf.
  SSL_CTX_clear_chain_certs(context);
  for (size_t i = 1; i < chain->size(); ++i) {
    // The add1 form takes a reference of its own; the add0 form would take over the one that the
    // vector still frees.
    if (SSL_CTX_add1_chain_cert(context, (*chain)[i].get()) != 1) {
      return base::Error{"certificate: " + OpenSslErrors()};
    }
  }
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    return base::Error{"key: does not belong to the certificate"};
  }
  return base::kOk;
}

}  // namespace platform::net
