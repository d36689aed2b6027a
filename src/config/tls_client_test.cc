// TLS client settings: certificate parsing and warnings, then handshakes
// with a server on 127.0.0.1 whose certificates each test suite generates.
#include "config/tls_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/config/language.h"

namespace rv::config {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Deleters that let std::unique_ptr release each OpenSSL object through its own free function, so
// the early returns in the helpers below leak nothing.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Bounds every wait of a handshake, so a broken peer cannot hang a test.
constexpr int kIoTimeoutSeconds = 5;

// A generated certificate with its key and PEM forms.
struct Issued {
  CertPtr cert;
  KeyPtr key;
  // pem is the certificate's PEM block and key_pem its unencrypted private key; tests also pass
  // key_pem as a text that must yield no certificate.
  std::string pem;
  std::string key_pem;
};

// Copies the whole contents of a memory BIO into a string and frees the BIO, so the caller gives
// up ownership of `bio` on every call.
std::string MemText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Builds extension `nid` from its text form and appends it to `cert`; `issuer` is set as the
// issuing certificate so a value such as "keyid" can be read from it. No config database is set,
// so values cannot refer to config sections. X509_add_ext stores its own copy, which is why the
// built extension is freed in both outcomes.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Makes a P-256 certificate for `common_name`, signed by `issuer` or by
// itself. `san` is a subjectAltName value such as "DNS:localhost", or empty.
Issued MakeCert(const char* common_name, const Issued* issuer, bool is_ca, const char* san) {
  // Shared by all calls, so each certificate generated in the process gets a distinct serial: 1,
  // 2, 3 and so on, in order of creation.
  static long serial = 1;
  Issued out;
  out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  // When key generation or allocation fails, the test is marked failed and the result comes back
  // with empty PEM texts.
  EXPECT_TRUE(out.key && c);
  if (!out.key || !c) return out;
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Valid from one hour ago to one day ahead, so small clock differences between generation and
  // the handshake cannot make it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, out.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer, the certificate names and signs itself: its issuer name is its own subject,
  // and the signature below uses its own key.
  X509* signer = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  EXPECT_TRUE(AddExt(c, signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE"));
  EXPECT_TRUE(AddExt(c, signer, NID_key_usage,
                     is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"));
  EXPECT_TRUE(AddExt(c, signer, NID_subject_key_identifier, "hash"));
  // A self-signed certificate has no other authority to point to, so the authority key identifier
  // is added only when an issuer is given.
  if (issuer) {
    EXPECT_TRUE(AddExt(c, signer, NID_authority_key_identifier, "keyid"));
  }
  // `san` must not be null; an empty string means no subjectAltName at all.
  if (*san) {
    EXPECT_TRUE(AddExt(c, signer, NID_subject_alt_name, san));
  }
  EXPECT_GT(X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()), 0);

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c);
  out.pem = MemText(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, out.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = MemText(bio);
  return out;
}

// Serves one TLS handshake on 127.0.0.1 from its own thread, with `leaf`
// and the extra chain certificates.
class LoopbackServer {
 public:
  // Every failed step returns early and leaves port_ at 0, which tests check. The serving thread
  // starts only after all steps succeed, so the destructor joins only a running thread.
  LoopbackServer(const Issued& leaf, const std::vector<const Issued*>& chain, int max_version = 0) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_ || SSL_CTX_use_certificate(ctx_.get(), leaf.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), leaf.key.get()) != 1) {
      return;
    }
    for (const Issued* c : chain) {
      if (SSL_CTX_add1_chain_cert(ctx_.get(), c->cert.get()) != 1) return;
    }
    if (max_version != 0) {
      // An old server: anything from TLS 1.0 up to max_version.
      SSL_CTX_set_security_level(ctx_.get(), 0);
      SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_.get(), max_version);
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address has port 0, so bind takes any free port and getsockname reads back the
    // one chosen.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    // The eventfd lets the destructor wake Serve from poll when no client ever connects.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Writing to the eventfd ends a Serve still waiting in poll; if Serve has already returned, the
  // write changes nothing. The descriptors are closed only after join, since the thread uses them
  // until then.
  ~LoopbackServer() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // 0 when the server could not be set up.
  int port() const { return port_; }

 private:
  // Serves at most one connection. It waits up to kIoTimeoutSeconds for a client and returns
  // without accepting on timeout, on a poll error, or on a stop signal with no pending connection.
  void Serve() {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, kIoTimeoutSeconds * 1000) <= 0 || !(fds[0].revents & POLLIN)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Socket timeouts bound each read and write inside SSL_accept. A client that stalls
    // mid-handshake therefore cannot keep this thread, and so the destructor's join, waiting
    // forever.
    const timeval tv{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SslPtr ssl(SSL_new(ctx_.get()));
    // A failed handshake, such as one the client refuses, is not an error here; the client side
    // records the outcome.
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
      SSL_shutdown(ssl.get());
    }
    // The SSL object is freed before its descriptor is closed. OpenSSL's per-thread error queue is
    // emptied so this thread's errors are not left behind.
    ssl.reset();
    ERR_clear_error();
    ::close(fd);
  }

  CtxPtr ctx_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// verify starts at X509_V_OK. A handshake that fails before any certificate is checked, such as on
// a protocol version the client refuses, therefore still reports X509_V_OK.
struct Handshake {
  bool configured = false;  // ConfigureSslCtx succeeded
  bool connected = false;   // the handshake completed
  long verify = X509_V_OK;  // the client's verification result
  int version = 0;          // the negotiated protocol version
};

// Connects to 127.0.0.1:port with a client context configured by `config`
// for `host`. `prepare` may change the context before that, as an HTTP
// library does with its own defaults; `tamper` changes it afterwards.
Handshake Connect(const TLSClientConfig& config, int port, const std::string& host,
                  const std::function<void(SSL_CTX*)>& prepare = {},
                  const std::function<void(SSL_CTX*)>& tamper = {}) {
  // configured stays false when the context cannot be made or configured; connected stays false
  // when the socket, the connection or the handshake fails.
  Handshake out;
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return out;
  if (prepare) prepare(ctx.get());
  auto configured = config.ConfigureSslCtx(ctx.get(), host);
  // gtest evaluates the streamed message only when the expectation fails, so error() is read only
  // when there is an error.
  EXPECT_TRUE(configured.has_value()) << configured.error().Message();
  if (!configured) return out;
  out.configured = true;
  if (tamper) tamper(ctx.get());

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  const timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SslPtr ssl(SSL_new(ctx.get()));
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1) {
      // The name is sent as SNI; the loopback server ignores it, and the name check comes from
      // what ConfigureSslCtx set up.
      SSL_set_tlsext_host_name(ssl.get(), host.c_str());
      out.connected = SSL_connect(ssl.get()) == 1;
      // Read after a failed handshake too: the verification result then says why the server's
      // chain or name was refused.
      out.verify = SSL_get_verify_result(ssl.get());
      out.version = SSL_version(ssl.get());
      if (out.connected) SSL_shutdown(ssl.get());
    }
  }
  // Clears this thread's OpenSSL errors from a refused handshake so they do not show up in the
  // next case.
  ERR_clear_error();
  ::close(fd);
  return out;
}

// Certificates shared by the tests of one suite.
struct Pki {
  // Members are made in declaration order, so ca and other_ca exist before the certificates they
  // sign. inter is a CA signed by ca, and self_signed is a leaf that signs itself and has no CA
  // role.
  Issued ca = MakeCert("Test Root", nullptr, true, "");
  Issued other_ca = MakeCert("Other Root", nullptr, true, "");
  Issued inter = MakeCert("Test Intermediate", &ca, true, "");
  Issued server = MakeCert("localhost", &ca, false, "DNS:localhost");
  Issued server_by_inter = MakeCert("localhost", &inter, false, "DNS:localhost");
  Issued server_other_name = MakeCert("other.example", &ca, false, "DNS:other.example");
  Issued server_ip = MakeCert("127.0.0.1", &ca, false, "IP:127.0.0.1");
  Issued self_signed = MakeCert("localhost", nullptr, false, "DNS:localhost");
  Issued server_by_other = MakeCert("localhost", &other_ca, false, "DNS:localhost");
};

class TlsClientTest : public ::testing::Test {
 protected:
  // The certificates are generated once for the suite, shared by every test through pki_, and
  // freed after the last test.
  static void SetUpTestSuite() {
    // A peer that drops a refused handshake must fail our next write, not
    // end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    pki_ = new Pki;
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  TLSClientOptions Options() {
    TLSClientOptions o;
    // The sink captures the fixture, so the returned options may be used only while the test runs.
    // Each warning is appended to warns_ in the order it is given.
    o.warn = [this](std::string_view m) { warns_.emplace_back(m); };
    return o;
  }

  static Pki* pki_;
  std::vector<std::string> warns_;
};
Pki* TlsClientTest::pki_ = nullptr;

constexpr const char* kJunk = "not a certificate at all\n";

// Turns each "\n" into "\r\n", e.g. "a\nb\n" becomes "a\r\nb\r\n", to show that Windows line ends
// still parse.
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST_F(TlsClientTest, CertificateBlocksAndWarnings) {
  const Pki& p = *pki_;
  const std::string bad_base64 =
      "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n";
  // cut_off has a BEGIN line and some base64 but no END line.
  const std::string cut_off = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIBATAK\n";
  // not_der has well-formed BEGIN and END lines around base64 whose bytes are not a certificate.
  const std::string not_der =
      "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  // The offset 28 is the length of "-----BEGIN CERTIFICATE-----\n", so ca's body and END line are
  // kept under a header that marks the block encrypted.
  const std::string encrypted = "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" +
                                p.ca.pem.substr(28, p.ca.pem.size() - 28);
  // 26 is the length of "-----END CERTIFICATE-----\n": ca's body is kept but closed by an END line
  // of another type.
  const std::string mismatched_end = "-----BEGIN CERTIFICATE-----\n" +
                                     p.ca.pem.substr(28, p.ca.pem.size() - 28 - 26) +
                                     "-----END X509 CRL-----\n";
  // want_trusted counts distinct certificates. want_warnings lists, in order, one message for each
  // text index that yields no certificate, as "[1]" for the second text. For example, "the same CA
  // twice" trusts 1 and warns nothing, because the second text still yields a certificate after
  // its garbage line.
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    size_t want_trusted;
    std::vector<std::string> want_warnings;
  } cases[] = {
      {"one CA", {p.ca.pem}, 1, {}},
      {"junk alone", {kJunk}, 0, {"Can not use certificate [0] as CA cert"}},
      {"junk beside a CA", {kJunk, p.ca.pem}, 1, {"Can not use certificate [0] as CA cert"}},
      {"a key is not a certificate",
       {p.ca.pem, p.server.key_pem, kJunk},
       1,
       {"Can not use certificate [1] as CA cert", "Can not use certificate [2] as CA cert"}},
      {"bad base64 before a CA", {bad_base64 + p.ca.pem}, 1, {}},
      {"cut-off block before a CA", {cut_off + p.ca.pem}, 1, {}},
      {"not DER, then key, then CA", {not_der + p.server.key_pem + p.ca.pem}, 1, {}},
      {"only broken blocks",
       {bad_base64 + cut_off, not_der, encrypted, mismatched_end},
       0,
       {"Can not use certificate [0] as CA cert", "Can not use certificate [1] as CA cert",
        "Can not use certificate [2] as CA cert", "Can not use certificate [3] as CA cert"}},
      {"two in one text, one with CRLF",
       {Crlf(p.ca.pem) + p.inter.pem, ""},
       2,
       {"Can not use certificate [1] as CA cert"}},
      {"the same CA twice", {p.ca.pem, "garbage before\n" + p.ca.pem}, 1, {}},
  };
  // Every case gives at least one text, so each config must trust only the given certificates,
  // even when that is none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warns_.clear();
    const TLSClientConfig config = NewTLSClientConfig(c.texts, Options());
    EXPECT_FALSE(config.UsesSystemRoots());
    EXPECT_EQ(config.TrustedCount(), c.want_trusted);
    EXPECT_THAT(warns_, ElementsAreArray(c.want_warnings));
  }
}

TEST_F(TlsClientTest, WarningNamesTheTextNeverItsContent) {
  // A private key in PEM form is passed as a text that yields no certificate. The expected
  // messages show it is named by index and path and never quoted.
  const std::string secret = pki_->server.key_pem;
  const std::vector<CertFile> files = {{"/etc/ca/good.pem", pki_->ca.pem},
                                       {"/etc/ca/key.pem", secret}};
  // The file warning carries both the index 1 and the path. The later call passes plain texts, so
  // only the index [0] appears there.
  NewTLSClientConfigFromFiles(files, Options());
  // The language changes only around the second call, so the first warning is in English and the
  // second in Russian.
  SetCurrentLanguageForTesting("ru");
  NewTLSClientConfig(std::vector<std::string>{secret}, Options());
  SetCurrentLanguageForTesting("");
  EXPECT_THAT(warns_, ElementsAreArray({
                          "Can not use certificate [1 /etc/ca/key.pem] as CA cert",
                          "Не могу использовать сертификат [0] в качестве CA сертификата",
                      }));
}

TEST_F(TlsClientTest, NoTextsTrustTheSystemRoots) {
  // An empty list selects the system roots without any warning.
  const TLSClientConfig config = NewTLSClientConfig(std::vector<std::string>{}, Options());
  EXPECT_TRUE(config.UsesSystemRoots());
  EXPECT_THAT(warns_, IsEmpty());
}

TEST_F(TlsClientTest, ConfiguresTheContext) {
  const TLSClientConfig config = NewTLSClientConfig(std::vector<std::string>{pki_->ca.pem});
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ctx);
  // What a permissive HTTP library might have set before the callback runs.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // ConfigureSslCtx must override those presets: the floor rises to TLS 1.2, the ceiling is TLS
  // 1.3, and peer verification is turned on.
  ASSERT_TRUE(config.ConfigureSslCtx(ctx.get(), "localhost").has_value());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);

  // The context configured above is reused. An empty host and brackets with nothing inside both
  // fail with the same message.
  for (const char* host : {"", "[]"}) {
    SCOPED_TRACE(host);
    auto got = config.ConfigureSslCtx(ctx.get(), host);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "no host name to verify the server certificate against");
  }
}

TEST_F(TlsClientTest, LoopbackHandshakes) {
  const Pki& p = *pki_;
  // A CA loaded into the context beforehand, as an HTTP library loads its
  // default bundle: settings with given texts must drop it.
  const auto preload_other_ca = [&p](SSL_CTX* ctx) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), p.other_ca.cert.get());
  };
  // The fields after want_verify default to no warnings, a server with OpenSSL's default versions
  // (0), and no preparation of the client context. The "no texts" cases rely on the generated CAs
  // not being among the system's authorities.
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    const Issued* leaf;
    std::vector<const Issued*> chain;
    std::string host;
    bool want_connected;
    long want_verify;
    size_t want_warnings = 0;
    int server_max_version = 0;
    std::function<void(SSL_CTX*)> prepare = {};
  } cases[] = {
      {"the given CA is trusted", {p.ca.pem}, &p.server, {}, "localhost", true, X509_V_OK},
      {"no texts: a self-signed server is rejected",
       {},
       &p.self_signed,
       {},
       "localhost",
       false,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"no texts: the test CA is not a system root",
       {},
       &p.server,
       {},
       "localhost",
       false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"junk beside the CA", {kJunk, p.ca.pem}, &p.server, {}, "localhost", true, X509_V_OK, 1},
      {"all junk trusts nothing",
       {kJunk, p.ca.key_pem},
       &p.server,
       {},
       "localhost",
       false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       2},
      {"another CA is not trusted",
       {p.ca.pem},
       &p.server_by_other,
       {},
       "localhost",
       false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"the context's own CAs are dropped",
       {p.ca.pem},
       &p.server_by_other,
       {},
       "localhost",
       false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       0,
       0,
       preload_other_ca},
      {"an intermediate is an anchor",
       {p.inter.pem},
       &p.server_by_inter,
       {&p.inter},
       "localhost",
       true,
       X509_V_OK},
      {"the chain reaches the given root",
       {p.ca.pem},
       &p.server_by_inter,
       {&p.inter},
       "localhost",
       true,
       X509_V_OK},
      {"a certificate for another name",
       {p.ca.pem},
       &p.server_other_name,
       {},
       "localhost",
       false,
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"an IP address certificate", {p.ca.pem}, &p.server_ip, {}, "127.0.0.1", true, X509_V_OK},
      {"a name certificate for an IP address",
       {p.ca.pem},
       &p.server,
       {},
       "127.0.0.1",
       false,
       X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"TLS 1.1 is refused",
       {p.ca.pem},
       &p.server,
       {},
       "localhost",
       false,
       X509_V_OK,
       0,
       TLS1_1_VERSION,
       [](SSL_CTX* ctx) {
         // The client floor is lowered to TLS 1.0 before configuration. The case still expects
         // refusal, with X509_V_OK because no certificate gets checked, so ConfigureSslCtx must
         // raise the floor again.
         SSL_CTX_set_security_level(ctx, 0);
         SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
       }},
  };
  // The settings and the server are made anew for each case; ASSERT_NE stops the whole test if the
  // loopback server could not start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warns_.clear();
    const TLSClientConfig config = NewTLSClientConfig(c.texts, Options());
    EXPECT_EQ(warns_.size(), c.want_warnings);
    LoopbackServer server(*c.leaf, c.chain, c.server_max_version);
    ASSERT_NE(server.port(), 0);
    const Handshake got = Connect(config, server.port(), c.host, c.prepare);
    ASSERT_TRUE(got.configured);
    EXPECT_EQ(got.connected, c.want_connected);
    // The streamed text turns a mismatched verify code into readable words.
    EXPECT_EQ(got.verify, c.want_verify) << X509_verify_cert_error_string(got.verify);
    // Every completed handshake must run at TLS 1.2 or above.
    if (got.connected) {
      EXPECT_GE(got.version, TLS1_2_VERSION);
    }
  }
}

// The old server of the TLS 1.1 case is reachable when the client's floor is
// lowered again, so the refusal above is the settings' doing.
TEST_F(TlsClientTest, OldServerFixtureAcceptsOldClients) {
  // This server accepts only TLS 1.0 through TLS 1.1.
  LoopbackServer server(pki_->server, {}, TLS1_1_VERSION);
  ASSERT_NE(server.port(), 0);
  const TLSClientConfig config = NewTLSClientConfig(std::vector<std::string>{pki_->ca.pem});
  // The tamper step runs after ConfigureSslCtx and lowers the floor again, so the handshake can
  // complete at TLS 1.1.
  const Handshake got = Connect(config, server.port(), "localhost", {}, [](SSL_CTX* ctx) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  });
  EXPECT_TRUE(got.connected);
  EXPECT_EQ(got.version, TLS1_1_VERSION);
}

}  // namespace
}  // namespace rv::config
