/*
 * Builds a throw-away certificate authority with OpenSSL and runs a small HTTP/1.1 server on
 * loopback that handles one request per connection. TestCa creates a P-256 CA key and a
 * self-signed CA certificate, then a server certificate signed by that CA, and writes three PEM
 * files into a sandbox folder. HttpsFake loads those files into an SSL_CTX, binds a port the
 * kernel chooses, and starts an acceptor thread that polls the listening socket and a wake pipe,
 * starting one worker thread per connection. Each worker reads and parses one request, records it
 * under mu, picks a route or the fallback, and writes the reply, either formatted here or produced
 * by the reply's raw writer. stop() sets the stopping flag, wakes pauses and the poll, joins the
 * acceptor, shuts down live sockets and then joins every worker.
 */
#include "fakes/https_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <stdexcept>

namespace fakes {

namespace {

// Folds only ASCII A-Z, so header names compare the same under any locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive equality for header names and tokens; sizes are compared first, so "chunked"
// equals "Chunked" but not "chunked ".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs, HTTP's optional whitespace; CR and LF stay.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Clears OpenSSL's per-thread error queue before throwing, so stale errors don't surface in later
// TLS calls on this thread.
[[noreturn]] void openssl_fail(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(std::string("test CA: ") + what);
}

// Deleters let keys and certificates built below be freed on every exit path, including throws
// from openssl_fail.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey make_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) openssl_fail("key generation failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving both issuer and subject lets values like "hash" and "keyid:always" read the right
  // public keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) openssl_fail("extension failed");
  // X509_add_ext adds a copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the certificate is self-signed (signer is the certificate itself), and
// issuer_key must then be key; ca chooses CA constraints or a loopback server leaf.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  if (!cert) openssl_fail("certificate allocation failed");
  // Value 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit random serial positive when encoded as a DER INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour ago, which tolerates clock skew, to 604800 seconds (seven days) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Pricewright tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // keyid:always ties the leaf to the CA's subject key identifier, which the CA certificate got
    // from "hash" above.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) openssl_fail("signing failed");
  return cert;
}

// Writes cert when it is non-null, otherwise key as unencrypted PEM; fclose is checked too,
// because buffered data may only fail to flush at close.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("test CA: cannot write " + path.string());
  bool ok =
      cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) throw std::runtime_error("test CA: cannot write " + path.string());
}

// Supplies the reason text when a Reply leaves reason empty; an unlisted code such as 418 yields
// "HTTP/1.1 418 Status".
const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool has_header(const core::http::Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return true;
  }
  return false;
}

// Headers go out in the given order. Content-Length is appended only when a length is given and
// the headers carry neither Content-Length nor Transfer-Encoding, so a handler can send its own
// framing. Connection: close is added unless overridden, matching one request per connection.
std::string head_text(int status, const std::string& reason, const core::http::Headers& headers,
                      std::optional<std::size_t> content_length) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + (reason.empty() ? reason_phrase(status) : reason) + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  if (content_length && !has_header(headers, "Content-Length") && !has_header(headers, "Transfer-Encoding")) {
    out += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  }
  if (!has_header(headers, "Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// A head larger than kMaxHead, or a body whose declared or decoded size exceeds kMaxRequestBody,
// makes handle return with no reply.
constexpr std::size_t kMaxHead = 256 * 1024;
constexpr std::size_t kMaxRequestBody = 64u * 1024 * 1024;

}  // namespace

// ---------------------------------------------------------------- temp dirs

// ---------------------------------------------------------------- TestCa

TestCa::TestCa() {
  // Every TestCa gets its own fresh sandbox folder, so keys from separate instances never mix.
  folder_ = support::sandbox("test-ca");
  Pkey ca_key = make_key();
  // Null issuer: the CA signs itself with its own key.
  Cert ca = make_cert(ca_key.get(), "Pricewright Test CA", nullptr, ca_key.get(), true);
  Pkey server_key = make_key();
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
  ca_file_ = (folder_ / "ca.pem").string();
  cert_file_ = (folder_ / "server.pem").string();
  key_file_ = (folder_ / "server.key").string();
  write_pem(ca_file_, ca.get(), nullptr);
  write_pem(cert_file_, server.get(), nullptr);
  write_pem(key_file_, nullptr, server_key.get());
}

TestCa::~TestCa() = default;

const TestCa& TestCa::shared() {
  static TestCa* ca = new TestCa();  // lives to process end; servers may outlive statics
  return *ca;
}

// ---------------------------------------------------------------- requests

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Keeps overwriting found while scanning, so the last matching header wins; with no match the
  // optional is empty.
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) found = v;
  }
  return found;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// Content-Type comes first and extra is appended after it, so an extra Content-Type is sent as a
// second header rather than replacing it.
Reply Reply::json(int status, std::string body, core::http::Headers extra) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.headers.insert(r.headers.end(), extra.begin(), extra.end());
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string body, core::http::Headers extra) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  r.headers.insert(r.headers.end(), extra.begin(), extra.end());
  r.body = std::move(body);
  return r;
}

// Location is sent first; the "moved" body gets its Content-Length from head_text.
Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}, {"Content-Type", "text/plain"}};
  r.body = "moved";
  return r;
}

// Builds a raw reply: the head carries body.size() as the length unless extra already has
// Content-Length or Transfer-Encoding, then the body follows in pieces.
Reply Reply::trickle(int status, std::string body, std::size_t chunk, std::chrono::milliseconds pause,
                     core::http::Headers extra) {
  Reply r;
  r.status = status;
  r.headers = std::move(extra);
  // The writer lambda holds its own copy of the headers, because r.headers may change after this
  // returns.
  auto headers = r.headers;
  r.raw = [status, headers, body = std::move(body), chunk, pause](ReplyWriter& w) {
    if (!w.write(head_text(status, "", headers, body.size()))) return;
    // A chunk of 0 is treated as 1, since a step of 0 would never advance; for example 10 bytes
    // with chunk 4 go out as 4, 4 and 2.
    const std::size_t step = chunk == 0 ? 1 : chunk;
    for (std::size_t i = 0; i < body.size(); i += step) {
      // A pause comes only between pieces; a stop or a vanished peer ends the reply early without
      // error.
      if (i > 0 && !w.pause(pause)) return;
      if (!w.write(std::string_view(body).substr(i, step))) return;
    }
  };
  return r;
}

// ---------------------------------------------------------------- server

struct HttpsFake::Impl {
  Scheme scheme;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  // A pipe: stop() writes one byte to wake[1], so the poll in accept_loop returns at once instead
  // of waiting out its timeout.
  int wake[2] = {-1, -1};
  std::thread acceptor;

  mutable std::mutex mu;  // routes, records, connections
  mutable std::condition_variable arrived;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback;
  std::vector<RecordedRequest> records;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;  // touched by the acceptor and stop() only
  std::vector<int> live_fds;  // guarded by mu

  // Used only so pause() can sleep on stop_cv and be woken by stop().
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  // Read by workers without holding mu; once set, writes fail and pauses end.
  std::atomic<bool> stopping{false};

  // One connection's byte stream (TLS or plain).
  struct Conn final : ReplyWriter {
    Impl* impl;
    int fd;
    SSL* ssl;
    Conn(Impl* i, int f, SSL* s) : impl(i), fd(f), ssl(s) {}
    // Returns the bytes read, or -1 for EOF, error or timeout. A TLS read is capped at 1 MiB
    // because SSL_read takes an int length; a plain recv retries on EINTR.
    long read_some(char* buf, std::size_t n) {
      if (ssl) {
        int r = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
        return r > 0 ? r : -1;
      }
      while (true) {
        ssize_t r = ::recv(fd, buf, n, 0);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 ? static_cast<long>(r) : -1;
      }
    }
    // Loops until every byte is sent, and refuses once stopping. MSG_NOSIGNAL suppresses SIGPIPE
    // on plain sockets; the constructor ignores SIGPIPE for writes made through TLS.
    bool write(std::string_view bytes) override {
      if (impl->stopping) return false;
      while (!bytes.empty()) {
        long w;
        if (ssl) {
          w = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        } else {
          w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          if (w < 0 && errno == EINTR) continue;
        }
        if (w <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(w));
      }
      return true;
    }
    bool stopping() const override { return impl->stopping; }
    bool pause(std::chrono::milliseconds d) override {
      std::unique_lock<std::mutex> lock(impl->stop_mu);
      // The predicate returns at once if stop already happened; because stop() takes stop_mu
      // before notifying, a waiter cannot miss the wake-up.
      impl->stop_cv.wait_for(lock, d, [this] { return impl->stopping.load(); });
      return !impl->stopping;
    }
  };

  // The 1 s poll timeout makes finished workers get reaped at least once a second even when no
  // connections arrive.
  void accept_loop() {
    while (!stopping) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int r = poll(fds, 2, 1000);
      reap(false);
      if (stopping) break;
      if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // 10 s receive and send timeouts limit how long a stalled peer can hold a worker; a
      // timed-out recv reads as -1 and ends the request.
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      {
        std::lock_guard<std::mutex> lock(mu);
        // Registered before the worker starts, so stop() can shut this socket down to unblock it.
        live_fds.push_back(fd);
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      // done is set only after serve returns, so reap can join the thread without blocking.
      workers.push_back(Worker{std::thread([this, fd, done] {
                                 serve(fd);
                                 *done = true;
                               }),
                               done});
    }
  }

  // With all false, joins only workers whose done flag is set; with all true (from stop()), joins
  // every worker and blocks until each ends. stop() joins the acceptor first, so the list is never
  // touched from two threads at once.
  void reap(bool all) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (all || *it->done) {
        if (it->thread.joinable()) it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  // On https the TLS handshake comes first; if it fails, the socket is closed without reading a
  // request.
  void serve(int fd) {
    SSL* ssl = nullptr;
    if (scheme == Scheme::https) {
      ssl = SSL_new(ctx);
      if (ssl) {
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ssl = nullptr;
          finish(fd);
          ERR_clear_error();
          return;
        }
      }
    }
    Conn conn(this, fd, ssl);
    handle(conn);
    if (ssl) {
      // Sends close_notify without waiting for the peer's, then frees the session.
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
    finish(fd);
  }

  // Removes fd from live_fds under mu before closing it, so stop() never shuts down a descriptor
  // number that may already be reused.
  void finish(int fd) {
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto it = live_fds.begin(); it != live_fds.end(); ++it) {
        if (*it == fd) {
          live_fds.erase(it);
          break;
        }
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // Parses trimmed digits in base 10 or 16, rejecting empty text, signs and other characters, and
  // anything over 16 digits, which fits in a 64-bit size_t; for example "1a" gives 26 in base 16
  // and fails in base 10.
  static std::optional<std::size_t> parse_size(std::string_view text, int base) {
    text = trim(text);
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::size_t v = 0;
    for (char c : text) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return std::nullopt;
      v = v * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
    }
    return v;
  }

  // Reads up to the blank line that ends the head, parses it, reads the body, records the request
  // and replies. A malformed or oversized request, or a failed read, returns with no reply, and
  // serve then closes the connection.
  void handle(Conn& conn) {
    std::string buf;
    char chunk[16384];
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) return;
      long n = conn.read_some(chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    RecordedRequest req;
    req.raw_head = buf.substr(0, head_end + 4);
    // Bytes read past the head are the start of the body and are kept in rest.
    std::string rest = buf.substr(head_end + 4);

    std::string_view head(req.raw_head);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    // The method is taken before the first space and the version after the last, so a target
    // containing spaces stays whole; a line with one space is rejected.
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return;
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(request_line.substr(sp2 + 1));
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      // Stops at the empty line that ends the head; header lines without a colon are skipped.
      if (e == pos || e == std::string_view::npos) break;
      std::string_view line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
      }
      pos = e + 2;
    }

    // The interim reply goes out before the body is read, so a client that waits for it will then
    // send the body.
    if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
      if (!conn.write("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }

    auto read_more = [&]() -> bool {
      long n = conn.read_some(chunk, sizeof chunk);
      if (n <= 0) return false;
      rest.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    auto te = req.header("Transfer-Encoding");
    // Each chunk is a hex size line, with any extension after ';' dropped, then the data and CRLF;
    // size 0 ends the loop. The running total is capped at kMaxRequestBody, and trailer lines
    // after the last chunk are not parsed.
    if (te && iequals(trim(*te), "chunked")) {
      std::string body;
      while (true) {
        std::size_t e;
        while ((e = rest.find("\r\n")) == std::string::npos) {
          if (!read_more()) return;
        }
        std::string_view size_text = std::string_view(rest).substr(0, e);
        size_text = size_text.substr(0, size_text.find(';'));
        auto size = parse_size(size_text, 16);
        if (!size || body.size() + *size > kMaxRequestBody) return;
        rest.erase(0, e + 2);
        // Waits for the data plus its trailing CRLF, which is then discarded with the data.
        while (rest.size() < *size + 2) {
          if (!read_more()) return;
        }
        body.append(rest, 0, *size);
        rest.erase(0, *size + 2);
        if (*size == 0) break;
      }
      req.body = std::move(body);
    } else if (auto cl = req.header("Content-Length")) {
      auto size = parse_size(*cl, 10);
      if (!size || *size > kMaxRequestBody) return;
      while (rest.size() < *size) {
        if (!read_more()) return;
      }
      req.body = rest.substr(0, *size);
    }

    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before the handler runs, so wait_for_requests can see a request whose handler is
      // still running.
      records.push_back(req);
      // Matching uses path without the query; the handler is copied under the lock, so on() may
      // replace routes while requests are served.
      auto it = routes.find({req.method, req.path});
      if (it != routes.end())
        handler = it->second;
      else
        handler = fallback;
    }
    arrived.notify_all();

    Reply reply;
    try {
      // No route and no fallback answers 404 "{}"; an exception from a handler becomes a 500
      // instead of ending the worker thread.
      reply = handler ? handler(req) : Reply::json(404, "{}");
    } catch (const std::exception&) {
      reply = Reply::text(500, "fake handler failed");
    }
    // A raw writer produces the whole response, status line included; nothing else is written
    // afterwards.
    if (reply.raw) {
      reply.raw(conn);
      return;
    }
    std::string out =
        head_text(reply.status, reply.reason, reply.headers,
                  reply.add_content_length ? std::optional<std::size_t>(reply.body.size()) : std::nullopt);
    // A HEAD reply keeps the body's Content-Length but omits the body bytes.
    if (req.method != "HEAD") out += reply.body;
    conn.write(out);
  }
};

HttpsFake::HttpsFake(Scheme scheme, const TestCa& ca) : impl_(std::make_unique<Impl>()), scheme_(scheme) {
  // A peer that hangs up mid-reply must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->scheme = scheme;
  ca_file_ = ca.ca_file();
  if (scheme == Scheme::https) {
    // The context accepts TLS 1.2 or newer and serves the CA's server certificate and key; any
    // failure frees it and throws.
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl_->ctx || SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(impl_->ctx, ca.cert_file().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, ca.key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
      if (impl_->ctx) SSL_CTX_free(impl_->ctx);
      ERR_clear_error();
      throw std::runtime_error("fake server: TLS setup failed");
    }
  }
  // Listens on IPv4 loopback only; port 0 lets the kernel choose, and getsockname reads back the
  // chosen port.
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) throw std::runtime_error("fake server: socket failed");
  int one = 1;
  setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 128) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(impl_->wake, O_CLOEXEC) != 0) {
    ::close(impl_->listen_fd);
    if (impl_->ctx) SSL_CTX_free(impl_->ctx);
    throw std::runtime_error("fake server: bind failed");
  }
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, after port_, the pipe and the context are ready.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

HttpsFake::~HttpsFake() { stop(); }

void HttpsFake::stop() {
  // exchange makes stop idempotent, so the destructor returns at once after an explicit stop().
  if (!impl_ || impl_->stopping.exchange(true)) return;
  { std::lock_guard<std::mutex> lock(impl_->stop_mu); }
  // Taking stop_mu before notifying means any pause() that saw stopping as false is already
  // waiting and gets woken.
  impl_->stop_cv.notify_all();
  if (impl_->wake[1] >= 0) {
    char b = 1;
    (void)!::write(impl_->wake[1], &b, 1);
  }
  // The acceptor is joined before the workers, so no new worker can be added while reap(true)
  // runs.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Shutting down live sockets makes blocked reads and writes in workers fail, so the joins in
    // reap finish.
    for (int fd : impl_->live_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->reap(true);
  ::close(impl_->listen_fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
  impl_->ctx = nullptr;
}

void HttpsFake::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes[{method, path}] = std::move(handler);
}

void HttpsFake::on_any(Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

// Always the IPv4 loopback literal, which the server certificate lists as a subject alternative
// name.
std::string HttpsFake::base_url() const {
  return std::string(scheme_ == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> HttpsFake::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->records;
}

std::size_t HttpsFake::request_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->records.size();
}

void HttpsFake::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->records.clear();
}

// Counts every record since the last clear_requests, so n is a total, not a count of requests
// after this call.
bool HttpsFake::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->records.size() >= n; });
}

}  // namespace fakes
