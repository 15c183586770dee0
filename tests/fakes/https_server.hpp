#pragma once
// Local fake peers for tests: a throw-away certificate authority made at run
// time, and a small HTTP/1.1 server on 127.0.0.1 (TLS or plain) that records
// every request byte-faithfully (header order and spelling kept) and answers
// through handlers. One request per connection; every answer closes it.
//
//   fakes::HttpsFake server;                       // TLS, shared test CA
//   server.on("GET", "/v2/prices/BTC-USD/spot",
//             [](const fakes::RecordedRequest&) { return fakes::Reply::json(200, R"({"data":{}})"); });
//   policy.ca_file = server.ca_file();
//   core::http::send({"GET", server.base_url() + "/v2/prices/BTC-USD/spot", {}, {}}, policy);
//   EXPECT_EQ(server.request_count(), 1u);
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/http.hpp"
#include "support/sandbox.hpp"

namespace fakes {

// A CA and a server certificate (SAN 127.0.0.1, ::1 and localhost) signed by
// it, generated with OpenSSL when constructed; PEM files in a fresh temp
// folder. Nothing is committed: every run makes new keys.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // One CA per test process, made on first use (thread-safe).
  static const TestCa& shared();

  const std::string& ca_file() const { return ca_file_; }      // trust this (CURLOPT_CAINFO)
  const std::string& cert_file() const { return cert_file_; }  // server certificate
  const std::string& key_file() const { return key_file_; }    // server private key
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::string ca_file_, cert_file_, key_file_;
};

struct RecordedRequest {
  std::string method;           // as sent
  std::string target;           // request-target as sent, e.g. /api/v2/rig?x=1
  std::string path;             // target before '?'
  std::string query;            // after '?', without it; empty when none
  std::string version;          // e.g. HTTP/1.1
  core::http::Headers headers;  // in order, spelling as sent
  std::string body;
  std::string raw_head;  // request line and header lines exactly as received (with CRLFs)

  // Case-insensitive; last one wins.
  std::optional<std::string> header(std::string_view name) const;
  // Names of the headers in order, as sent.
  std::vector<std::string> header_names() const;
};

// Writes a reply by hand (Reply::raw): trickling bodies, lying lengths,
// abrupt closes.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // false once the peer has gone or the server is stopping.
  virtual bool write(std::string_view bytes) = 0;
  virtual bool stopping() const = 0;
  // Sleeps up to d, waking early when the server stops; false when stopping.
  virtual bool pause(std::chrono::milliseconds d) = 0;
};

struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  // Sent in this order, followed by Content-Length (see below) and
  // "Connection: close", each only when not given here.
  core::http::Headers headers;
  std::string body;
  bool add_content_length = true;  // adds Content-Length unless headers carry one (or Transfer-Encoding)
  // When set, the handler's writer produces the whole response (status line
  // included); status/headers/body above are ignored.
  std::function<void(ReplyWriter&)> raw;

  static Reply json(int status, std::string body, core::http::Headers extra = {});
  static Reply text(int status, std::string body, core::http::Headers extra = {});
  static Reply redirect(int status, std::string location);
  // Status line and headers (with the given Content-Length), then body_bytes
  // sent in pieces of chunk bytes, pausing between pieces.
  static Reply trickle(int status, std::string body, std::size_t chunk, std::chrono::milliseconds pause,
                       core::http::Headers extra = {});
};

using Handler = std::function<Reply(const RecordedRequest&)>;

enum class Scheme { https, http };

class HttpsFake {
 public:
  // Binds 127.0.0.1 on a port the system chooses and starts serving at once.
  explicit HttpsFake(Scheme scheme = Scheme::https, const TestCa& ca = TestCa::shared());
  ~HttpsFake();  // stop()
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  // Exact method and path (query ignored for matching). A later registration
  // for the same pair replaces the earlier one. Safe while serving.
  void on(const std::string& method, const std::string& path, Handler handler);
  // Fallback for requests no route matches; default answers 404 "{}".
  void on_any(Handler handler);

  int port() const { return port_; }
  std::string base_url() const;                            // "https://127.0.0.1:PORT" (or http://)
  const std::string& ca_file() const { return ca_file_; }  // the CA that signed the server certificate

  std::vector<RecordedRequest> requests() const;  // every request so far, in arrival order
  std::size_t request_count() const;
  void clear_requests();
  // Waits until at least n requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops accepting, wakes paused writers, closes live connections, joins.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  Scheme scheme_;
  std::string ca_file_;
};

}  // namespace fakes
