#include "support/loopback_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace rv::test_support {
namespace {

// The value of one hex digit in either case, or -1 for any other character, which PercentDecode
// takes as no escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX becomes its byte; a "%" without two hex digits stays as it is.
std::string PercentDecode(std::string_view s, bool plus_as_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present: "%4" at the end or "%zz" is copied unchanged, while "a%2Fb"
    // gives "a/b".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Only a literal "+" in query text becomes a blank; one decoded from "%2B" never reaches this
    // line, because the escape path continues first.
    out.push_back(plus_as_blank && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Owns the key and certificate and frees them; MakeCertificate's early returns drop the
// unique_ptr, so a partly built one is freed here too.
struct Certificate {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string pem;
  ~Certificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A self-signed certificate for 127.0.0.1 and localhost, valid for a day.
std::unique_ptr<Certificate> MakeCertificate() {
  auto c = std::make_unique<Certificate>();
  c->key = EVP_EC_gen("P-256");
  c->cert = X509_new();
  if (c->key == nullptr || c->cert == nullptr) return nullptr;
  // Version value 2 is X.509 v3, which the extensions added below need.
  X509_set_version(c->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c->cert), 1);
  // Valid from an hour before now, so a clock slightly behind still accepts it, until a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(c->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c->cert), 24 * 3600);
  X509_set_pubkey(c->cert, c->key);
  X509_NAME* name = X509_get_subject_name(c->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, and X509_sign below uses the certificate's own key, so it is
  // self-signed.
  X509_set_issuer_name(c->cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c->cert, c->cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return nullptr;
    X509_add_ext(c->cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(c->cert, c->key, EVP_sha256()) == 0) return nullptr;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c->cert);
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer, so the bytes are copied before BIO_free releases
  // it.
  const long n = BIO_get_mem_data(bio, &data);
  c->pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return c;
}

// The server's end of the connection from port `peer_port` to the server's
// `port`, or -1: found among the process's descriptors by its two ports. The
// route's thread owns that descriptor while the route runs, so it can
// neither close nor change during the search; any other descriptor that
// closes meanwhile just does not match.
int ServerEndOf(int port, int peer_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  auto port_of = [](const sockaddr_in& a) { return static_cast<int>(ntohs(a.sin_port)); };
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", and any other name that is not a descriptor number.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    sockaddr_in mine{}, peer{};
    socklen_t mine_size = sizeof mine, peer_size = sizeof peer;
    // The directory's own descriptor is skipped; descriptors that are not IPv4 sockets fail
    // getsockname or the family check and are passed over.
    if (fd != ::dirfd(dir) &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_size) == 0 &&
        mine.sin_family == AF_INET && port_of(mine) == port &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 &&
        peer.sin_family == AF_INET && port_of(peer) == peer_port) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

struct LoopbackServer::State {
  Scheme scheme;
  std::unique_ptr<Certificate> certificate;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool started = false;

  // Ends waits when the server stops.
  mutable std::mutex stop_mu;
  mutable std::condition_variable stop_cv;
  // Set only by Stop and never reset, so any Wait after Stop returns at once.
  bool stopping = false;

  mutable std::mutex mu;  // guards requests
  std::vector<RecordedRequest> requests;
};

// Example: "/a//b" gives "", "a", "", "b"; an empty string gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::string RecordedRequest::Header(std::string_view name) const {
  // Record stores header names lower-cased, so the asked name is lowered before the lookup.
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}
bool RecordedRequest::HasHeader(std::string_view name) const {
  return headers.find(Lower(name)) != headers.end();
}
std::string RecordedRequest::Query(std::string_view key) const {
  // Keys are stored decoded, so a key must be asked for in its decoded form.
  auto it = query.find(std::string(key));
  return it == query.end() ? "" : it->second;
}

LoopbackServer::LoopbackServer(Scheme scheme) : state_(std::make_unique<State>()) {
  state_->scheme = scheme;
  if (scheme == Scheme::kHttps) {
    state_->certificate = MakeCertificate();
    // The test has already failed here; a plain HTTP server keeps the object usable so the rest of
    // the test can run.
    if (!state_->certificate) {
      ADD_FAILURE() << "cannot make the test certificate";
      state_->server = std::make_unique<httplib::Server>();
    } else {
      state_->server =
          std::make_unique<httplib::SSLServer>(state_->certificate->cert, state_->certificate->key);
    }
  } else {
    state_->server = std::make_unique<httplib::Server>();
  }
  // Each connection closes after one request.
  state_->server->set_keep_alive_max_count(1);
}

LoopbackServer::~LoopbackServer() { Stop(); }

httplib::Server& LoopbackServer::server() { return *state_->server; }

LoopbackServer::Handler LoopbackServer::Recorded(Handler handler) {
  // Captures this, so the route must not outlive the server; the destructor's Stop joins the
  // serving thread before State goes.
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    handler(req, res);
  };
}

RecordedRequest LoopbackServer::Record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  // Example: target "/a%2Fb/c?x=1+2&y" gives path "/a/b/c", segments "a/b" and "c", raw_query
  // "x=1+2&y", and query x as "1 2" and y as "".
  const size_t q = r.target.find('?');
  const std::string_view raw_path = std::string_view(r.target).substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  r.path = PercentDecode(raw_path, false);
  std::vector<std::string_view> segs = Split(raw_path, '/');
  // The raw path is split before decoding, so an escaped "/" stays inside its segment; piece 0,
  // before the leading "/", is skipped.
  for (size_t i = 1; i < segs.size(); ++i) r.segments.push_back(PercentDecode(segs[i], false));
  // Without this check a bare "?" would add one entry with an empty key and value, since Split of
  // "" gives one empty piece.
  if (!r.raw_query.empty()) {
    for (std::string_view pair : Split(r.raw_query, '&')) {
      const size_t eq = pair.find('=');
      r.query.emplace(PercentDecode(pair.substr(0, eq), true),
                      eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true));
    }
  }
  for (const auto& [name, value] : req.headers) r.headers.emplace(Lower(name), value);
  r.body = req.body;
  for (const auto& [name, f] : req.files)
    r.parts.push_back({f.name, f.filename, f.content_type, f.content});
  // Only the push is locked; the copy returned belongs to the caller.
  std::lock_guard lock(state_->mu);
  state_->requests.push_back(r);
  return r;
}

LoopbackServer& LoopbackServer::Start() {
  if (state_->started) return *this;
  state_->started = true;
  // A port that cannot be bound fails the test, but the thread is still started, so Stop's join
  // stays valid.
  state_->port = state_->server->bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) ADD_FAILURE() << "the test server cannot bind a port";
  state_->thread = std::thread([this] { state_->server->listen_after_bind(); });
  // Wait for the accept loop, so that Stop right after Start stops it.
  for (int i = 0; i < 500 && !state_->server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return *this;
}

void LoopbackServer::Stop() {
  {
    // Setting stopping before the server stops releases routes blocked in Wait or
    // WaitForClientToLeave, so the server's stop and the join below do not wait on them.
    std::lock_guard lock(state_->stop_mu);
    state_->stopping = true;
  }
  state_->stop_cv.notify_all();
  // Not joinable before Start or after a first Stop, so a second Stop, such as the destructor's,
  // only sets the flag again.
  if (state_->thread.joinable()) {
    // stop() does nothing before the accept loop runs; wait for it.
    for (int i = 0; i < 200 && !state_->server->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state_->server->stop();
    state_->thread.join();
  }
}

std::string LoopbackServer::Url() const {
  // The port is 0 before Start.
  return std::string(state_->scheme == Scheme::kHttps ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(state_->port);
}
int LoopbackServer::Port() const { return state_->port; }
std::string LoopbackServer::CertificatePem() const {
  // Empty for HTTP, and also when the certificate could not be made.
  return state_->certificate ? state_->certificate->pem : "";
}

void LoopbackServer::Wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->stop_mu);
  // The predicate covers both spurious wakeups and a Stop that came before this wait began.
  state_->stop_cv.wait_for(lock, limit, [this] { return state_->stopping; });
}

bool LoopbackServer::WaitForClientToLeave(const httplib::Request& req,
                                          std::chrono::milliseconds limit) const {
  // The request carries the client's port, which together with the server's port picks out the one
  // accepted socket.
  const int fd = ServerEndOf(state_->port, req.remote_port);
  if (fd < 0) {
    ADD_FAILURE() << "no connection of the test server from port " << req.remote_port;
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  // Stopping is checked between polls of 50 ms, so Stop ends this loop within about one poll.
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(state_->stop_mu);
      if (state_->stopping) return false;
    }
    // A request without a body is followed by nothing but the client's
    // close, which POLLRDHUP reports (POLLHUP and POLLERR come unasked).
    pollfd p{fd, POLLRDHUP, 0};
    // A timeout or any other event loops again until the limit passes.
    if (::poll(&p, 1, 50) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  }
  return false;
}

// A copy taken under the lock, so the test reads it while routes keep recording.
std::vector<RecordedRequest> LoopbackServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}
// Requests recorded after this start from an empty list.
void LoopbackServer::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

}  // namespace rv::test_support
