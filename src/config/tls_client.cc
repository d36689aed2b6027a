#include "config/tls_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/logger.h"
#include "config/localized_text.h"

namespace rv::config {

// Owns one reference to each certificate; never changed after it is made.
struct TLSClientConfig::TrustedCerts {
  TrustedCerts() = default;
  TrustedCerts(const TrustedCerts&) = delete;
  TrustedCerts& operator=(const TrustedCerts&) = delete;
  ~TrustedCerts() {
    for (X509* c : certs) X509_free(c);
  }
  std::vector<X509*> certs;
};

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Decodes base64 text (blanks and line breaks allowed); nullopt when it is
// not valid base64.
std::optional<std::string> DecodePemBase64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  return rv::DecodeBase64(compact);
}

// One PEM block: its type and its decoded content. A block with header lines
// (an encrypted key, for one) has `has_headers` set.
struct PemBlock {
  std::string_view type;
  std::string der;
  bool has_headers = false;
};

// Scans a text for PEM blocks. A malformed block (no end line of its type,
// bad base64) is skipped and the scan goes on after its begin line, so a cut
// off block does not hide the blocks that follow it.
class PemScanner {
 public:
  explicit PemScanner(std::string_view text) : text_(text) {}

  std::optional<PemBlock> Next() {
    for (;;) {
      const size_t begin = text_.find(kBegin, pos_);
      if (begin == std::string_view::npos) return std::nullopt;
      pos_ = begin + kBegin.size();
      if (auto block = ParseAt(begin)) return block;
    }
  }

 private:
  // Parses the block whose begin line starts at `begin`; on success moves
  // pos_ past its end line.
  std::optional<PemBlock> ParseAt(size_t begin) {
    const size_t type_start = begin + kBegin.size();
    size_t line_end = text_.find('\n', type_start);
    if (line_end == std::string_view::npos) line_end = text_.size();
    std::string_view type_line = text_.substr(type_start, line_end - type_start);
    while (!type_line.empty() &&
           (type_line.back() == '\r' || type_line.back() == ' ' || type_line.back() == '\t')) {
      type_line.remove_suffix(1);
    }
    if (!type_line.ends_with(kDashes)) return std::nullopt;
    PemBlock block;
    block.type = type_line.substr(0, type_line.size() - kDashes.size());

    std::string end_line(kEnd);
    end_line.append(block.type).append(kDashes);
    const size_t body_start = std::min(line_end + 1, text_.size());
    const size_t end = text_.find(end_line, body_start);
    if (end == std::string_view::npos) return std::nullopt;
    // A begin line inside the body means this block was cut off.
    const size_t next_begin = text_.find(kBegin, body_start);
    if (next_begin < end) return std::nullopt;

    std::string_view body = text_.substr(body_start, end - body_start);
    if (body.find(':') != std::string_view::npos) {
      block.has_headers = true;
    } else {
      auto der = DecodePemBase64(body);
      if (!der) return std::nullopt;
      block.der = *std::move(der);
    }
    pos_ = end + end_line.size();
    return block;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// The certificates of a text's plain "CERTIFICATE" blocks. A block whose
// content is not exactly one DER certificate is skipped.
std::vector<X509*> ParseCertificates(std::string_view text) {
  std::vector<X509*> certs;
  PemScanner scanner(text);
  while (auto block = scanner.Next()) {
    if (block->type != "CERTIFICATE" || block->has_headers || block->der.empty()) continue;
    if (block->der.size() > LONG_MAX) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
    const unsigned char* const end = p + block->der.size();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block->der.size()));
    if (!cert) continue;
    if (p != end) {
      X509_free(cert);
      continue;
    }
    certs.push_back(cert);
  }
  // d2i failures leave entries on the thread's error queue; they are
  // reported here by the warning, not through OpenSSL.
  ERR_clear_error();
  return certs;
}

std::string OpenSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Format("%s: %s", what, buf);
}

bool IsIpLiteral(const std::string& host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 ||
         inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

}  // namespace

size_t TLSClientConfig::TrustedCount() const { return trusted_ ? trusted_->certs.size() : 0; }

// Not lower: TLS 1.0 and 1.1 are deprecated as insecure, and OpenSSL 3 at its
// default security level cannot complete their handshakes anyway (their
// SHA-1 and MD5 based signatures are too weak for it), so a lower floor would
// only turn a clear refusal into a late handshake failure.
int TLSClientConfig::MinVersion() const { return TLS1_2_VERSION; }
int TLSClientConfig::MaxVersion() const { return TLS1_3_VERSION; }

Result<void> TLSClientConfig::ConfigureSslCtx(SSL_CTX* ctx, std::string_view host) const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return Fail("no host name to verify the server certificate against");

  if (trusted_) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return Fail(OpenSslError("cannot make certificate store"));
    for (X509* cert : trusted_->certs) {
      if (X509_STORE_add_cert(store, cert) != 1) {
        X509_STORE_free(store);
        return Fail(OpenSslError("cannot add trusted certificate"));
      }
    }
    // Every given certificate is an anchor, an intermediate one included.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_store(ctx, store);  // takes ownership, frees the old one
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Fail(OpenSslError("cannot load the system's trusted certificates"));
  }

  if (SSL_CTX_set_min_proto_version(ctx, MinVersion()) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, MaxVersion()) != 1) {
    return Fail(OpenSslError("cannot set the TLS protocol versions"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  const std::string name(host);
  int ok;
  if (IsIpLiteral(name)) {
    ok = X509_VERIFY_PARAM_set1_host(param, nullptr, 0) == 1 &&
         X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_ip(param, nullptr, 0) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) == 1;
  }
  if (!ok) return Fail(OpenSslError(Format("cannot verify host name %q", name)));
  return {};
}

TLSClientConfig NewTLSClientConfig(std::span<const std::string> certificates,
                                   const TLSClientOptions& options) {
  if (certificates.empty()) return TLSClientConfig();
  auto trusted = std::make_shared<TLSClientConfig::TrustedCerts>();
  for (size_t i = 0; i < certificates.size(); ++i) {
    std::vector<X509*> certs = ParseCertificates(certificates[i]);
    if (certs.empty()) {
      if (options.warn) {
        const std::string name =
            i < options.sources.size() ? Format("%d %s", i, options.sources[i]) : Format("%d", i);
        options.warn(TrovirLogger::Message(text::kCannotUseCACert.Get(), name));
      }
      continue;
    }
    for (X509* cert : certs) {
      const bool known = std::any_of(trusted->certs.begin(), trusted->certs.end(),
                                     [cert](X509* c) { return X509_cmp(c, cert) == 0; });
      if (known) {
        X509_free(cert);
      } else {
        trusted->certs.push_back(cert);
      }
    }
  }
  return TLSClientConfig(std::move(trusted));
}

TLSClientConfig NewTLSClientConfigFromFiles(std::span<const CertFile> files,
                                            TLSClientOptions options) {
  std::vector<std::string> texts;
  std::vector<std::string> paths;
  texts.reserve(files.size());
  paths.reserve(files.size());
  for (const CertFile& f : files) {
    texts.push_back(f.text);
    paths.push_back(f.path);
  }
  options.sources = paths;
  return NewTLSClientConfig(texts, options);
}

void CertificateStartUp() { (void)ServerCertificateProvider(); }

CertificateProvider& ServerCertificateProvider() {
  static CertificateProvider* provider = new CertificateProvider;
  return *provider;
}

}  // namespace rv::config
