#pragma once
// A local stand-in for the maker's edge service: the telemetry path on an
// HTTPS fake. It checks every upload it receives (two members in order,
// strict base64url, the installation's Ed25519 signature over the decoded
// payload bytes, the payload in canonical form) and answers 400 with
// tests/assets/edge/refused.json when one fails, recording why; otherwise it
// answers the reply the test set (default 202 edge/accepted.json).
//
//   fakes::FakeEdge edge(identity->raw_public());
//   edge.answer(fakes::Reply::json(429, support::asset("edge/refused.json"), {{"Retry-After", "1200"}}));
//   uplink_beacon::UplinkBeacon beacon(identity, meta, {.clock = clock, .send_edge = edge.sender()});
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fakes/https_server.hpp"
#include "pricewright/uplink_beacon.hpp"

namespace fakes {

class FakeEdge {
 public:
  // One upload as received and as the fake read it.
  struct Upload {
    RecordedRequest request;
    std::string payload_bytes;   // decoded payload_b64 (empty when undecodable)
    core::json::Object payload;  // parsed payload_bytes (empty when unparsable)
    std::string problem;         // why the envelope was refused; empty when it passed
  };

  // `public_key` is the installation's 32 raw public-key bytes.
  explicit FakeEdge(std::string public_key, const TestCa& ca = TestCa::shared());
  ~FakeEdge();
  FakeEdge(const FakeEdge&) = delete;
  FakeEdge& operator=(const FakeEdge&) = delete;

  // The answer to every upload that passes the checks, from now on.
  void answer(Reply reply);

  std::string origin() const;
  const std::string& ca_file() const;
  // Posts over HTTPS to this fake through the uplink's own transport,
  // trusting only the test CA.
  uplink_beacon::EdgeSender sender() const;
  // The server underneath: other routes, every request, stop().
  HttpsFake& server();

  std::vector<Upload> uploads() const;  // uploads on the telemetry path, in order

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
