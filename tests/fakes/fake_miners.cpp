/*
 * Runs fake miner peers on loopback sockets and a connector that routes miner addresses to them.
 * RawPeer binds a listener to a port the system picks, and start launches an acceptor thread. That
 * thread spawns one thread per connection, which reads a request through the derived read_request,
 * records it, asks reply_for for a PeerReply and plays it out with any delay, chunks, silence,
 * hold or reset. Peer state lives in a State held by shared_ptr and guarded by one mutex, and stop
 * sets the stopping flag, shuts every socket down and joins every thread. FakeCgminer keys replies
 * by command and parameter, FakeNano returns one scripted HTTP reply, and MinerNetwork's connector
 * counts attempts and open sockets in its own shared State.
 */
#include "fakes/fake_miners.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "core/json.hpp"
#include "pricewright/local_miners/basics.hpp"

namespace fakes {

PeerReply PeerReply::cgminer(std::string json, const std::string& tail) {
  PeerReply r;
  r.bytes = std::move(json);
  // The NUL separates the JSON from `tail`, so tail bytes arrive after the terminator: json "{}"
  // with tail "x" gives the four bytes '{', '}', NUL, 'x'.
  r.bytes.push_back('\0');
  r.bytes += tail;
  return r;
}

// Same as raw: no terminator is added, so the client only learns the reply ended when End::close
// closes the connection.
PeerReply PeerReply::cgminer_without_nul(std::string json) { return raw(std::move(json)); }

PeerReply PeerReply::raw(std::string bytes) {
  PeerReply r;
  r.bytes = std::move(bytes);
  return r;
}

PeerReply PeerReply::silence() {
  PeerReply r;
  r.silent = true;
  return r;
}

// ---- RawPeer -------------------------------------------------------------------

struct RawPeer::State {
  int listen_fd = -1;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::string> requests;
  std::size_t connections = 0;
  // Kept so stop can shut down connections still being served, which wakes their threads from
  // recv.
  std::vector<int> live;  // connection descriptors still open
  std::vector<std::thread> threads;
  std::thread acceptor;

  // Sleeps up to d; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns true when stopping became true, so the result is inverted:
    // true means the whole delay passed with no stop.
    return !cv.wait_for(lock, d, [this] { return stopping; });
  }
  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
};

RawPeer::RawPeer() : state_(std::make_shared<State>()) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake miner: socket failed");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, read back by getsockname, so port() is valid before
  // start runs.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("fake miner: bind failed");
  }
  state_->listen_fd = fd;
  port_ = ntohs(addr.sin_port);
}

RawPeer::~RawPeer() { stop(); }

void RawPeer::start() {
  // Each thread holds its own shared_ptr so State outlives it; `this` is captured for the virtual
  // read_request and reply_for, so stop has to finish while the derived object still exists.
  auto state = state_;
  state->acceptor = std::thread([this, state] {
    for (;;) {
      const int fd = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // accept fails once stop shuts the listener down; EINTR only means a signal interrupted the
      // wait, so it is retried.
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // the listener was shut down
      }
      std::lock_guard lock(state->mutex);
      // Checked under the lock, so a connection that arrives after stop began is closed and gets
      // no thread.
      if (state->stopping) {
        ::close(fd);
        return;
      }
      ++state->connections;
      state->live.push_back(fd);
      state->threads.emplace_back([this, state, fd] {
        const std::string request = read_request(fd);
        PeerReply reply;
        // An empty read means the client left, timed out, sent 64 KiB without a whole request, or
        // the peer is stopping; such a connection gets no reply and is just closed.
        bool answer = !request.empty();
        if (answer) {
          {
            std::lock_guard l(state->mutex);
            state->requests.push_back(request);
          }
          reply = reply_for(request);
        }
        // One send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed
        // client into an error instead of SIGPIPE, and any error ends the reply.
        auto send_all = [&](std::string_view bytes) {
          while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
          }
          return true;
        };
        // Holds the connection until the client leaves or the fake stops.
        auto hold = [&] {
          char sink[256];
          while (!state->is_stopping()) {
            pollfd p{fd, POLLIN, 0};
            // Each poll waits 20 ms so the loop re-checks stopping; readable data is drained, and
            // a recv of 0 or an error means the client left.
            if (::poll(&p, 1, 20) > 0 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
          }
        };
        bool ok = answer;
        // A stop during the delay makes pause return false, so nothing is sent.
        if (ok && reply.delay.count() > 0) ok = state->pause(reply.delay);
        if (ok && reply.silent) {
          hold();
          // A silent reply never sends bytes and skips the End handling below.
          ok = false;
        }
        if (ok) {
          if (reply.chunk == 0) {
            ok = send_all(reply.bytes);
          } else {
            std::string_view rest = reply.bytes;
            while (ok && !rest.empty()) {
              // Example: 10 bytes with chunk 4 go out as 4, 4 and 2 bytes, pausing after the first
              // two pieces only, since no pause follows the last.
              const auto piece = rest.substr(0, reply.chunk);
              rest.remove_prefix(piece.size());
              ok = send_all(piece) && (rest.empty() || state->pause(reply.pause));
            }
          }
        }
        if (ok && reply.end == PeerReply::End::hold_open) hold();
        // Reached only after every byte was sent; the option takes effect at the close below.
        if (ok && reply.end == PeerReply::End::reset) {
          const linger abort_close{1, 0};  // close with RST
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
        }
        // fd leaves live under the lock before it is closed, so stop never shuts down a descriptor
        // number the system may already have reused.
        std::lock_guard l(state->mutex);
        state->live.erase(std::remove(state->live.begin(), state->live.end(), fd), state->live.end());
        ::close(fd);
      });
    }
  });
}

void RawPeer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    // A second stop, such as the destructor's after an explicit call, returns here at once.
    if (state_->stopping) return;
    state_->stopping = true;
    ::shutdown(state_->listen_fd, SHUT_RDWR);
    for (int fd : state_->live) ::shutdown(fd, SHUT_RDWR);
  }
  state_->cv.notify_all();
  // The acceptor is joined before the thread list is taken, so no connection thread can be added
  // after the move below.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  {
    std::lock_guard lock(state_->mutex);
    // Threads are joined outside the lock because each connection thread takes the mutex to record
    // its request and to leave live.
    threads = std::move(state_->threads);
  }
  for (auto& t : threads) t.join();
  ::close(state_->listen_fd);
}

std::vector<std::string> RawPeer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t RawPeer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

namespace {

// Reads until `complete` says the request is whole, the client closes or
// 64 KiB arrived; empty when nothing complete came.
template <class Complete>
std::string read_until(int fd, Complete complete) {
  std::string got;
  char buf[4096];
  // A 10-second receive timeout makes a stalled client end the read with recv failing, which
  // returns empty.
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Reaching 64 KiB without `complete` returning true gives empty; a text found complete is
  // returned even if its last piece went past the cap.
  while (got.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
    if (complete(got)) return got;
  }
  return {};
}

std::string request_key(const std::string& request) {
  const auto v = core::json::parse(request);
  // The key is the command, plus a space and the parameter when present:
  // {"command":"check","parameter":"stats"} gives "check stats".
  std::string key = v["command"].as_string();
  if (const auto* p = v.find("parameter")) key += " " + p->as_string();
  return key;
}

}  // namespace

// ---- FakeCgminer ---------------------------------------------------------------

FakeCgminer::FakeCgminer() { start(); }
FakeCgminer::~FakeCgminer() { stop(); }

void FakeCgminer::on(const std::string& key, PeerReply reply) {
  std::lock_guard lock(mutex_);
  // Assignment replaces any earlier reply for the same key.
  replies_[key] = std::move(reply);
}

std::vector<std::string> FakeCgminer::commands() const {
  std::vector<std::string> out;
  // Keys are rebuilt from the recorded raw requests on each call, not stored.
  for (const auto& r : requests()) out.push_back(request_key(r));
  return out;
}

std::string FakeCgminer::read_request(int fd) {
  // A cgminer request has no terminator: it is whole once it parses.
  return read_until(fd, [](const std::string& got) {
    try {
      return core::json::parse(got).is_object();
    } catch (const std::exception&) {
      return false;
    }
  });
}

PeerReply FakeCgminer::reply_for(const std::string& request) {
  const std::string key = request_key(request);
  std::lock_guard lock(mutex_);
  const auto it = replies_.find(key);
  // Returned by value, so a later on() does not change a reply already being played out.
  if (it != replies_.end()) return it->second;
  // Unscripted keys get an error status in the cgminer shape, ended by a NUL.
  return PeerReply::cgminer(
      R"({"STATUS":[{"STATUS":"E","When":1700000000,"Code":14,"Msg":"Invalid command","Description":"cgminer 4.11.1"}],"id":1})");
}

// ---- FakeNano ------------------------------------------------------------------

FakeNano::FakeNano() : reply_(ok_json("{}")) { start(); }
FakeNano::~FakeNano() { stop(); }

void FakeNano::respond(PeerReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

PeerReply FakeNano::ok_json(const std::string& json) {
  // Content-Length is json's byte count, and Connection: close tells the client the peer ends the
  // connection after the body.
  return PeerReply::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
}

std::string FakeNano::read_request(int fd) {
  // Only the header block is awaited; a request body is not read.
  return read_until(fd, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
}

// The request text is ignored: every request gets the current reply.
PeerReply FakeNano::reply_for(const std::string&) {
  std::lock_guard lock(mutex_);
  return reply_;
}

// ---- MinerNetwork --------------------------------------------------------------

struct MinerNetwork::State {
  mutable std::mutex mutex;
  std::map<std::string, std::uint16_t> routes;  // "ip:port" -> local port
  std::vector<std::string> log;
  std::size_t open = 0;
  std::size_t peak = 0;
};

MinerNetwork::MinerNetwork() : state_(std::make_shared<State>()) {}

void MinerNetwork::map(const std::string& ip, std::uint16_t port, std::uint16_t local_port) {
  std::lock_guard lock(state_->mutex);
  state_->routes[ip + ":" + std::to_string(port)] = local_port;
}

void MinerNetwork::unmap(const std::string& ip, std::uint16_t port) {
  std::lock_guard lock(state_->mutex);
  state_->routes.erase(ip + ":" + std::to_string(port));
}

local_miners::Connector MinerNetwork::connector() const {
  auto state = state_;
  // The lambda holds its own shared_ptr to State, so the connector and each socket's close
  // callback stay usable after the MinerNetwork is gone; the deadline argument is ignored.
  return [state](const std::string& ip, std::uint16_t port, local_miners::Deadline) {
    std::uint16_t local = 0;
    {
      std::lock_guard lock(state->mutex);
      const std::string key = ip + ":" + std::to_string(port);
      // Logged before the route check, so unmapped addresses also count in attempts.
      state->log.push_back(key);
      const auto it = state->routes.find(key);
      // Unmapped: refused here, before any system call.
      if (it == state->routes.end()) throw local_miners::LocalMinerError("miner_unreachable_or_timeout");
      local = it->second;
      // open is counted before connecting and undone by closed() on failure; with two sockets
      // open, a third raises peak to 3.
      state->peak = std::max(state->peak, ++state->open);
    }
    // Handed to MinerSocket with fd; open only drops when this is invoked.
    auto closed = [state] {
      std::lock_guard lock(state->mutex);
      --state->open;
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // only ever loopback
    addr.sin_port = htons(local);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      closed();
      throw local_miners::LocalMinerError("miner_unreachable_or_timeout");
    }
    return local_miners::MinerSocket(fd, closed);
  };
}

std::size_t MinerNetwork::attempts() const {
  std::lock_guard lock(state_->mutex);
  return state_->log.size();
}

std::vector<std::string> MinerNetwork::attempt_log() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::size_t MinerNetwork::open_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t MinerNetwork::peak() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak;
}

void MinerNetwork::reset_counts() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
  // Peak restarts from the sockets still open, not from zero, so it is never below open_now.
  state_->peak = state_->open;
}

}  // namespace fakes
