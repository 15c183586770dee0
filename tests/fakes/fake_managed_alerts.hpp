#pragma once
// A local stand-in for the maker's managed-alerts service: the five
// operations under the alerts path on an HTTPS fake. It checks every request
// it receives (the body is the alert canonical form of itself, the envelope's
// members, product, operation, freshness and Ed25519 signature, and for
// every operation but "register" a session token it issued to the same
// installation and that has not expired) and refuses a bad one with 401,
// recording why. Tests can replace the next answer of an operation.
//
//   fakes::FakeManagedAlerts service([&] { return clock->wall(); });
//   notice_relay::ManagedAlerts alerts(identity, {.transport = service.transport(), .clock = clock});
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "fakes/https_server.hpp"
#include "pricewright/notice_relay.hpp"

namespace fakes {

class FakeManagedAlerts {
 public:
  using Clock = std::function<double()>;  // Unix seconds, shared with the client under test

  explicit FakeManagedAlerts(Clock clock, const TestCa& ca = TestCa::shared());
  ~FakeManagedAlerts();
  FakeManagedAlerts(const FakeManagedAlerts&) = delete;
  FakeManagedAlerts& operator=(const FakeManagedAlerts&) = delete;

  // Posts over HTTPS to this fake through the client's own send, trusting
  // only the test CA.
  notice_relay::ManagedAlerts::Transport transport() const;
  std::string base_url() const;
  const std::string& ca_file() const;

  // Lifetime of the sessions it grants (default 600 s).
  void set_session_ttl(std::int64_t seconds);
  // What "status" answers (default {"destinations": [], "rules": []}).
  void set_status(core::json::Object status);
  // The next request of `operation` is answered with `reply` after its checks.
  void answer_next(const std::string& operation, Reply reply);

  // Operations of the requests received, in order (refused ones included).
  std::vector<std::string> operations() const;
  // Envelopes that passed every check, of one operation, in order.
  std::vector<core::json::Object> envelopes(std::string_view operation) const;
  std::vector<std::string> rejections() const;     // why requests were refused, in order
  std::vector<std::string> tokens_issued() const;  // every session token granted
  std::vector<RecordedRequest> requests() const;   // raw requests, in order

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
