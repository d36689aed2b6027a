// TLS client settings made from CA certificate texts, applied to an OpenSSL
// context by the HTTP layer; and the server certificate holder the module
// makes at start-up.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/tls_certs.h"

namespace rv::config {

struct TLSClientOptions {
  // Names of the texts, parallel to them (usually their file paths); used in
  // warnings only. May be shorter than the list or empty.
  std::span<const std::string> sources;
  // Receives the warnings; empty drops them.
  TlsLogSink warn = TlsStderrSink;
};

// Trusted authorities and protocol limits for HTTPS connections. Immutable
// once made; copies share the trusted certificates, and one value may
// configure any number of contexts from any threads.
//
// With libcurl: set CURLOPT_SSL_CTX_FUNCTION to a callback that calls
// ConfigureSslCtx with the request's host name. When the settings do not use
// the system roots, also clear CURLOPT_CAPATH and CURLOPT_CAINFO: the store
// set here replaces the one curl filled from its default bundle and folder,
// and clearing them keeps the system's authorities out even on a path where
// the callback is not reached (the connection then trusts nothing).
class TLSClientConfig {
 public:
  // Trusts the system's authorities, as NewTLSClientConfig with no text.
  TLSClientConfig() = default;

  // True when no certificate text was given: the system's authorities are
  // trusted. False means that only the given certificates are trusted, which
  // may be none at all.
  bool UsesSystemRoots() const { return trusted_ == nullptr; }

  // Number of distinct certificates trusted from the given texts; 0 with the
  // system roots.
  size_t TrustedCount() const;

  // Lowest and highest protocol versions, as OpenSSL version numbers
  // (TLS 1.2 and TLS 1.3).
  int MinVersion() const;
  int MaxVersion() const;

  // Applies the settings to `ctx` before a connection is made from it:
  // - the trust: with given certificates, a new store of the context's own
  //   holding just them replaces the one it had; with the system roots, the
  //   system's default locations are added to its store;
  // - the protocol limits;
  // - verification of the server's chain (the handshake fails when it does
  //   not verify) and the check that the server's certificate names `host`
  //   (a DNS name, or an IPv4/IPv6 literal with or without brackets).
  // Fails when `host` is empty or a step of OpenSSL fails.
  Result<void> ConfigureSslCtx(SSL_CTX* ctx, std::string_view host) const;

 private:
  friend TLSClientConfig NewTLSClientConfig(std::span<const std::string> certificates,
                                            const TLSClientOptions& options);
  struct TrustedCerts;
  explicit TLSClientConfig(std::shared_ptr<const TrustedCerts> trusted)
      : trusted_(std::move(trusted)) {}

  // The certificates taken from the texts; null: the system's authorities.
  std::shared_ptr<const TrustedCerts> trusted_;
};

// Makes the settings. With at least one text, every PEM certificate block of
// every text is trusted and nothing else: a malformed block or one of
// another type is skipped, and the blocks after it are still read. Any
// trusted certificate is an anchor, also one that is not self-signed. Each
// text that yields no certificate logs one warning, text::kCannotUseCACert
// in the current language; its value names the text by its index in the
// list and, when known, by its source, but never shows the text (it may hold
// a private key). With no text the system's authorities are trusted.
// Never fails: unusable texts only give warnings.
TLSClientConfig NewTLSClientConfig(std::span<const std::string> certificates,
                                   const TLSClientOptions& options = {});

// The same for loaded files; their paths name them in warnings
// (options.sources is ignored).
TLSClientConfig NewTLSClientConfigFromFiles(std::span<const CertFile> files,
                                            TLSClientOptions options = {});

// A certificate with its private key, as a TLS server presents it: the
// server's certificate first, then the chain that leads to its authority.
struct TLSCertificate {
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> key;
};

// The history server's certificate holder; `lock` guards the three fields.
// The tool makes one, empty, at start-up and never fills or reads it.
struct CertificateProvider {
  TLSCertificate tls_cert;            // ready for a TLS server
  std::shared_ptr<X509> server_cert;  // the same certificate, parsed
  std::string server_pem;             // its PEM block
  std::shared_mutex lock;

  // The holder's operations belong to the server: the tool has no use for
  // them and gives them no body, so a call does not link.
  void CurrentCertificate();
  void GetCertificate();
  void UpdateCertificate();
};

// Makes the process's one holder, empty; later calls do nothing.
void CertificateStartUp();
// The holder CertificateStartUp made (made on the first call when it has
// not run); never destroyed.
CertificateProvider& ServerCertificateProvider();

}  // namespace rv::config
