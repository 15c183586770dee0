#pragma once
// Fake LAN miners for the local-miner tests, all on 127.0.0.1 with ports the
// system chooses:
//   FakeCgminer  a cgminer API peer answering scripted replies per command
//                (a NUL and a tail, no NUL, oversized, silent, trickling,
//                reset, delayed);
//   FakeNano     a Nano system-information peer answering scripted raw HTTP
//                responses;
//   MinerNetwork the transport's connector for tests: maps private
//                addresses and ports to those fakes, refuses every other
//                address without a system call, and counts attempts and the
//                peak of connections open at once.
//
//   fakes::FakeCgminer miner;
//   miner.on("summary", fakes::PeerReply::cgminer(R"({"STATUS":[...]})"));
//   fakes::MinerNetwork net;
//   net.map("192.168.1.10", 4028, miner.port());
//   local_miners::ReadOnlyMinerTransport transport(0.8, net.connector());
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pricewright/local_miners/basics.hpp"
#include "pricewright/local_miners/transport.hpp"
#include "support/assets.hpp"

namespace fakes {

// Every test program that includes this header aborts if anything reaches
// the default connector or the system name lookup.
inline const bool kSystemNetworkGuard = (local_miners::abort_on_system_network(), true);

// What a fake peer does once it has read a request.
struct PeerReply {
  enum class End { close, hold_open, reset };
  std::string bytes;                   // sent as they are
  std::chrono::milliseconds delay{0};  // pause before the first byte
  std::size_t chunk = 0;               // > 0: send in pieces of this size ...
  std::chrono::milliseconds pause{0};  // ... with this pause between them
  bool silent = false;                 // send nothing; hold the connection until the client leaves
  End end = End::close;                // after the last byte

  // A cgminer reply: the JSON text, a NUL, then `tail`.
  static PeerReply cgminer(std::string json, const std::string& tail = "");
  // A cgminer reply without NUL, ended by closing the connection.
  static PeerReply cgminer_without_nul(std::string json);
  static PeerReply raw(std::string bytes);
  static PeerReply silence();
};

// A plain TCP listener on 127.0.0.1; one thread per connection.
class RawPeer {
 public:
  RawPeer();
  virtual ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;  // raw request bytes, in arrival order
  std::size_t connections() const;            // connections accepted so far
  void stop();                                // closes everything and joins (also the destructor)

 protected:
  // Reads one request from fd; empty when the client left first.
  virtual std::string read_request(int fd) = 0;
  virtual PeerReply reply_for(const std::string& request) = 0;
  void start();  // called by the derived constructor

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

class FakeCgminer final : public RawPeer {
 public:
  FakeCgminer();
  ~FakeCgminer() override;
  // The reply for a command ("summary") or a check ("check stats"). A later
  // call replaces the reply. Unscripted commands answer STATUS E, Code 14,
  // "Invalid command".
  void on(const std::string& key, PeerReply reply);
  // Request keys in arrival order ("version", "check stats", ...).
  std::vector<std::string> commands() const;

 private:
  std::string read_request(int fd) override;
  PeerReply reply_for(const std::string& request) override;
  mutable std::mutex mutex_;
  std::map<std::string, PeerReply> replies_;
};

class FakeNano final : public RawPeer {
 public:
  FakeNano();
  ~FakeNano() override;
  void respond(PeerReply reply);
  // An HTTP/1.1 200 answer with Content-Length around `json`.
  static PeerReply ok_json(const std::string& json);

 private:
  std::string read_request(int fd) override;
  PeerReply reply_for(const std::string& request) override;
  mutable std::mutex mutex_;
  PeerReply reply_;
};

class MinerNetwork {
 public:
  MinerNetwork();
  // Connections to ip:port reach 127.0.0.1:local_port.
  void map(const std::string& ip, std::uint16_t port, std::uint16_t local_port);
  void unmap(const std::string& ip, std::uint16_t port);
  local_miners::Connector connector() const;

  std::size_t attempts() const;                  // every connect asked for, mapped or not
  std::vector<std::string> attempt_log() const;  // "ip:port" in order
  std::size_t open_now() const;
  std::size_t peak() const;  // most connections open at once
  void reset_counts();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A miner reply fixture from tests/assets/miners/, its bytes as stored.
inline std::string miner_asset(const std::string& name) { return support::asset("miners/" + name); }

}  // namespace fakes
