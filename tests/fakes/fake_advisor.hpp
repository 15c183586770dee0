#pragma once
// A local stand-in for the maker's pricing-advisor service: the four premium
// routes under PRODUCT_PATH on an HTTPS fake, answering with documents signed
// by a test key made per instance. It checks every request envelope it
// receives (signature, installation, the bindings between session, challenge,
// recommendation and permit, the client's digests recomputed on its own) and
// refuses a bad one with status 400, recording why. Tests can make it answer
// any bad document, fail a trip, or hold answers.
//
//   fakes::FakeAdvisor advisor(clock);
//   advisor_link::AdvisorLink link(identity, advisor.keyring(), advisor.sender(), clock);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fakes/https_server.hpp"
#include "pricewright/advisor_link.hpp"
#include "pricewright/trust_link.hpp"

namespace fakes {

class FakeAdvisor {
 public:
  enum class Route { session, challenge, recommendation, permit };
  // Unix seconds, possibly with a fraction; shared with the client under test.
  using Clock = std::function<double()>;
  // Changes a document before it is signed (or after, see tamper_next).
  using Mutation = std::function<void(core::json::Object& document)>;

  // What recommendations say.
  struct Answer {
    std::string decision = "price";
    core::json::Value candidate_price = "0.0001";  // null unless decision is "price"
    std::string reason = "cohort_median";
    std::string market_coverage = "0.75";
  };

  explicit FakeAdvisor(Clock clock, const TestCa& ca = TestCa::shared());
  ~FakeAdvisor();
  FakeAdvisor(const FakeAdvisor&) = delete;
  FakeAdvisor& operator=(const FakeAdvisor&) = delete;

  // The test key under the compiled key id.
  trust_link::Keyring keyring() const;
  std::string base_url() const;
  // Posts over HTTPS to this fake, trusting only the test CA.
  advisor_link::AdvisorLink::Sender sender() const;
  // The same handlers called in-process (a JSON text round trip, no socket):
  // for tests that need many exchanges. A refusal is "server_unavailable".
  advisor_link::AdvisorLink::Sender direct_sender() const;

  void set_answer(Answer answer);
  // Lifetime of the documents of one route (defaults 300, 60, 120, 30 s).
  void set_ttl(Route route, std::int64_t seconds);
  // The next answer on `route` passes through `mutate` before it is signed,
  // so it is correctly signed but wrong; with after_signing the signature no
  // longer covers the change.
  void tamper_next(Route route, Mutation mutate, bool after_signing = false);
  // The next request on `route` is answered with `status` and no document.
  void fail_next(Route route, int status = 503);
  // Answers on `route` wait until release(); wait_held tells when n wait.
  void hold(Route route);
  void release();
  bool wait_held(std::size_t n, std::chrono::milliseconds timeout) const;

  std::size_t count(Route route) const;  // requests received on the route
  std::vector<core::json::Object> envelopes(Route route) const;
  std::vector<std::string> rejections() const;   // why envelopes were refused, in order
  std::vector<std::string> session_ids() const;  // every session issued

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
