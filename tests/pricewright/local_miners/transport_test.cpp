/*
 * Tests ReadOnlyMinerTransport against a fake cgminer and a fake Nano, which MinerNetwork serves
 * by mapping private addresses to local ports. command() refuses unlisted commands, parameters and
 * addresses before any connection attempt. It sends compact JSON and reads the NUL-framed reply
 * under a byte cap and a single deadline. The reply then passes the strict JSON and STATUS rules.
 * nano_info() sends one fixed HTTP GET, parses the raw response strictly and never follows
 * redirects. The fixture maps kMiner:4028 and kNano:80 afresh for each test. The network's attempt
 * and open-socket counters show which calls reached a connection and that each socket was closed.
 */
#include "pricewright/local_miners/transport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_miners.hpp"
#include "support/refusal.hpp"

namespace {

using fakes::FakeCgminer;
using fakes::FakeNano;
using fakes::MinerNetwork;
using fakes::PeerReply;
using local_miners::LocalMinerError;
using local_miners::MAX_BYTES;
using local_miners::ReadOnlyMinerTransport;

const std::string kMiner = "192.168.1.10";
const std::string kNano = "192.168.1.20";
const std::string kOk = R"({"STATUS":[{"STATUS":"S","Code":11,"Msg":"Summary"}],"SUMMARY":[{"Elapsed":5}],"id":1})";

template <class F>
std::string code_of(F&& f) {
  return support::refusal_code<LocalMinerError>(std::forward<F>(f), "ok");
}

// A successful cgminer reply of exactly `size` bytes.
std::string reply_of_size(std::size_t size) {
  std::string head = R"({"STATUS":[{"STATUS":"S"}],"pad":")";
  const std::string end = "\"}";
  return head + std::string(size - head.size() - end.size(), 'x') + end;
}

class LocalMinerTransport : public ::testing::Test {
 protected:
  LocalMinerTransport() {
    net_.map(kMiner, 4028, miner_.port());
    net_.map(kNano, 80, nano_.port());
  }
  ReadOnlyMinerTransport transport(double timeout = 1.5) const {
    return ReadOnlyMinerTransport(timeout, net_.connector());
  }

  FakeCgminer miner_;
  FakeNano nano_;
  MinerNetwork net_;
};

TEST_F(LocalMinerTransport, OnlyReadCommandsLeaveAndNothingElseOpensASocket) {
  struct Case {
    std::string command;
    std::optional<std::string> parameter;
    std::string code;
  };
  // Command names match exactly, so case, trailing blanks, pipes and empty names are all refused.
  // summary and version take no parameter at all, not even an empty one. check requires a
  // parameter from an allowed set, which is case-sensitive: lower-case "stats" is used later,
  // while "STATS" is refused.
  const std::vector<Case> cases = {
      {"restart", std::nullopt, "miner_write_command_forbidden"},
      {"quit", std::nullopt, "miner_write_command_forbidden"},
      {"addpool", std::nullopt, "miner_write_command_forbidden"},
      {"switchpool", std::nullopt, "miner_write_command_forbidden"},
      {"ascset", std::nullopt, "miner_write_command_forbidden"},
      {"privileged", std::nullopt, "miner_write_command_forbidden"},
      {"Summary", std::nullopt, "miner_write_command_forbidden"},
      {"summary ", std::nullopt, "miner_write_command_forbidden"},
      {"summary|restart", std::nullopt, "miner_write_command_forbidden"},
      {"", std::nullopt, "miner_write_command_forbidden"},
      {"pgaset", std::string("0,freq,700"), "miner_write_command_forbidden"},
      {"summary", std::string("0"), "miner_command_parameter_forbidden"},
      {"version", std::string(""), "miner_command_parameter_forbidden"},
      {"check", std::nullopt, "miner_command_parameter_forbidden"},
      {"check", std::string("restart"), "miner_command_parameter_forbidden"},
      {"check", std::string("check"), "miner_command_parameter_forbidden"},
      {"check", std::string("STATS"), "miner_command_parameter_forbidden"},
  };
  const auto t = transport();
  for (const auto& c : cases) {
    EXPECT_EQ(code_of([&] {
                t.command(kMiner, c.command,
                          c.parameter ? std::optional<std::string_view>(*c.parameter) : std::nullopt);
              }),
              c.code)
        << c.command;
  }
  // Addresses outside the rules never reach the connector either.
  EXPECT_EQ(code_of([&] { t.command("8.8.8.8", "summary"); }), "local_private_ipv4_required");
  EXPECT_EQ(code_of([&] { t.command("192.168.1.255", "summary"); }), "host_address_required");
  EXPECT_EQ(code_of([&] { t.nano_info("10.0.0.0"); }), "host_address_required");
  EXPECT_EQ(net_.attempts(), 0u);
  EXPECT_EQ(miner_.connections(), 0u);
}

TEST_F(LocalMinerTransport, RequestsAreCompactJsonWithoutTerminator) {
  miner_.on("summary", PeerReply::cgminer(kOk));
  miner_.on("check stats", PeerReply::cgminer(R"({"STATUS":[{"STATUS":"S"}],"CHECK":[{"Exists":"Y","Access":"Y"}]})"));
  const auto t = transport();
  EXPECT_EQ(t.command(kMiner, "summary").at("SUMMARY").as_array().size(), 1u);
  t.command(kMiner, "check", "stats");
  // Requests are compact JSON with no newline or NUL after them, and the parameter member appears
  // only when one is given.
  EXPECT_EQ(miner_.requests(),
            (std::vector<std::string>{R"({"command":"summary"})", R"({"command":"check","parameter":"stats"})"}));
  // Each command opens its own connection to port 4028.
  EXPECT_EQ(net_.attempt_log(), (std::vector<std::string>{kMiner + ":4028", kMiner + ":4028"}));
  EXPECT_EQ(net_.open_now(), 0u) << "every socket is closed";
}

TEST_F(LocalMinerTransport, CgminerFramingAndLimits) {
  const std::string dup = R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"Accepted":1,"Accepted":2}]})";
  // The reply arrives one byte every 20 ms, so 4000 bytes would take about 80 seconds against a
  // 0.2-second deadline.
  auto trickled = PeerReply::cgminer(reply_of_size(4000));
  trickled.chunk = 1;
  trickled.pause = std::chrono::milliseconds(20);
  // The fake sends the first 20 bytes of a valid reply and then resets the connection.
  auto reset = PeerReply::raw(kOk.substr(0, 20));
  reset.end = PeerReply::End::reset;
  struct Case {
    const char* label;
    PeerReply reply;
    double timeout;
    std::string code;
  };
  // After the NUL, only blanks (space, tab, NUL, CR, LF) may follow; a letter or a second reply is
  // a framing error. Closing without a NUL is accepted. The NUL counts toward the cap: MAX_BYTES -
  // 1 bytes plus a NUL pass, while MAX_BYTES plus a NUL do not. An endless stream is refused as
  // too large rather than timing out. A lone NUL or an immediate close is refused for its size.
  // Valid frames are then judged by the JSON and STATUS rules.
  const std::vector<Case> cases = {
      {"NUL", PeerReply::cgminer(kOk), 1.5, "ok"},
      {"NUL CR LF", PeerReply::cgminer(kOk, "\r\n"), 1.5, "ok"},
      {"NUL and padding", PeerReply::cgminer(kOk, std::string(" \t\0\n", 4)), 1.5, "ok"},
      {"NUL and a letter", PeerReply::cgminer(kOk, "\r\nx"), 1.5, "miner_frame_invalid"},
      {"second reply after NUL", PeerReply::cgminer(kOk, kOk), 1.5, "miner_frame_invalid"},
      {"closed without NUL", PeerReply::cgminer_without_nul(kOk), 1.5, "ok"},
      {"cap without NUL", PeerReply::cgminer_without_nul(reply_of_size(MAX_BYTES)), 1.5, "ok"},
      {"cap + 1 without NUL", PeerReply::cgminer_without_nul(reply_of_size(MAX_BYTES + 1)), 1.5,
       "miner_response_too_large"},
      {"cap with its NUL", PeerReply::cgminer(reply_of_size(MAX_BYTES - 1)), 1.5, "ok"},
      {"cap + 1 with its NUL", PeerReply::cgminer(reply_of_size(MAX_BYTES)), 1.5, "miner_response_too_large"},
      {"endless", PeerReply::raw(std::string(4 * MAX_BYTES, ' ')), 1.5, "miner_response_too_large"},
      {"only a NUL", PeerReply::cgminer(""), 1.5, "miner_response_size_invalid"},
      {"closed at once", PeerReply::raw(""), 1.5, "miner_response_size_invalid"},
      {"duplicate keys", PeerReply::cgminer(dup), 1.5, "miner_duplicate_response_key"},
      {"code 45",
       PeerReply::cgminer(
           R"({"STATUS":[{"STATUS":"E","Code":45,"Msg":"Access denied to '192.168.1.2' for 'summary' command"}]})"),
       1.5, "miner_host_or_command_not_permitted"},
      {"code 14", PeerReply::cgminer(R"({"STATUS":[{"STATUS":"E","Code":14,"Msg":"Invalid command"}]})"), 1.5,
       "miner_command_not_supported"},
      {"reset mid-reply", reset, 1.5, "miner_unreachable_or_timeout"},
      {"silent", PeerReply::silence(), 0.5, "miner_unreachable_or_timeout"},
  };
  for (const auto& c : cases) {
    miner_.on("summary", c.reply);
    EXPECT_EQ(code_of([&] { transport(c.timeout).command(kMiner, "summary"); }), c.code) << c.label;
  }
  // A peer that keeps sending slowly is cut by the one deadline of the whole
  // exchange, not given a fresh time-out for every read.
  miner_.on("summary", trickled);
  const std::string got = code_of([&] { transport(0.2).command(kMiner, "summary"); });
  // Either code is accepted because the deadline may fire during the connect or during the read.
  EXPECT_TRUE(got == "miner_response_timeout" || got == "miner_unreachable_or_timeout") << got;
  // The socket is closed even when the exchange is cut short by the deadline.
  EXPECT_EQ(net_.open_now(), 0u);
}

TEST_F(LocalMinerTransport, UnmappedHostsAreUnreachable) {
  const auto t = transport();
  EXPECT_EQ(code_of([&] { t.command("192.168.1.11", "version"); }), "miner_unreachable_or_timeout");
  EXPECT_EQ(code_of([&] { t.nano_info(kMiner); }), "miner_unreachable_or_timeout");  // nothing on port 80
  // The log shows that command() uses port 4028 and nano_info() uses port 80, one attempt each.
  EXPECT_EQ(net_.attempt_log(), (std::vector<std::string>{"192.168.1.11:4028", kMiner + ":80"}));
}

TEST_F(LocalMinerTransport, TimeoutIsClamped) {
  // The default timeout is 0.8 seconds, and any requested value is clamped into the range 0.1 to
  // 1.5.
  EXPECT_EQ(ReadOnlyMinerTransport().timeout(), 0.8);
  EXPECT_EQ(ReadOnlyMinerTransport(0.01).timeout(), 0.1);
  EXPECT_EQ(ReadOnlyMinerTransport(9).timeout(), 1.5);
  EXPECT_EQ(ReadOnlyMinerTransport(1.2).timeout(), 1.2);
}

TEST_F(LocalMinerTransport, NanoRequestIsOneFixedGet) {
  nano_.respond(FakeNano::ok_json(R"({"minerModel":"Nano 3S"})"));
  const auto info = transport().nano_info(kNano);
  EXPECT_EQ(info.at("minerModel").as_string(), "Nano 3S");
  // The request bytes are compared exactly: one GET of /api/system/info, with a Host header of the
  // bare address, Accept set to JSON and Connection set to close.
  EXPECT_EQ(nano_.requests(), std::vector<std::string>{"GET /api/system/info HTTP/1.1\r\nHost: 192.168.1.20\r\n"
                                                       "Accept: application/json\r\nConnection: close\r\n\r\n"});
}

TEST_F(LocalMinerTransport, NanoResponsesAreReadFromRawBytes) {
  const std::string body = R"({"minerModel":"Nano 3S"})";
  const std::string ok = "ok";
  struct Case {
    const char* label;
    std::string raw;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\n" + body, ok},
      {"HTTP/1.0 until close", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + body, ok},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 24\r\n\r\n" + body, ok},
      {"extra bytes after the length", "HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\n" + body + "garbage", ok},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"min\r\n13;ext=1\r\nerModel\":\"Nano "
       "3S\"}\r\n0\r\nX-Trailer: 1\r\n\r\n",
       ok},
      {"chunked, any case", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n18\r\n" + body + "\r\n0\r\n\r\n", ok},
      {"short body, whole JSON", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n" + body, ok},
      {"short body, cut JSON", "HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\n" + body.substr(0, 10),
       "miner_json_invalid"},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "miner_response_size_invalid"},
      {"array body", "HTTP/1.1 200 OK\r\n\r\n[1]", "miner_response_invalid"},
      {"401", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n",
       "nano_read_access_requires_device_authorization"},
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", "nano_read_access_requires_device_authorization"},
      {"301", "HTTP/1.1 301 Moved Permanently\r\nLocation: http://192.168.1.21/api/system/info\r\n\r\n",
       "nano_info_unavailable_no_redirect_or_fallback"},
      {"307", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /v2/info\r\n\r\n",
       "nano_info_unavailable_no_redirect_or_fallback"},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
       "nano_info_unavailable_no_redirect_or_fallback"},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", "nano_info_unavailable_no_redirect_or_fallback"},
      {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n" + body, "nano_info_unavailable_no_redirect_or_fallback"},
      {"HTTP/2", "HTTP/2 200\r\n\r\n" + body, "nano_http_invalid"},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n" + body, "nano_http_invalid"},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\n" + body, "nano_http_invalid"},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n" + body, "nano_http_invalid"},
      {"status with letters", "HTTP/1.1 2xx OK\r\n\r\n" + body, "nano_http_invalid"},
      {"no head end", "HTTP/1.1 200 OK\r\nContent-Length: 24\r\n", "nano_http_invalid"},
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 24\n\n" + body, "nano_http_invalid"},
      {"space before colon", "HTTP/1.1 200 OK\r\nContent-Length : 24\r\n\r\n" + body, "nano_http_invalid"},
      {"folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  continued\r\n\r\n" + body, "nano_http_invalid"},
      {"no colon", "HTTP/1.1 200 OK\r\nContent-Length 24\r\n\r\n" + body, "nano_http_invalid"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\n" + body, "nano_http_invalid"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 24\r\nContent-Length: 25\r\n\r\n" + body,
       "nano_http_invalid"},
      {"length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 24\r\nTransfer-Encoding: chunked\r\n\r\n18\r\n" + body + "\r\n0\r\n\r\n",
       "nano_http_invalid"},
      {"gzip coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n18\r\n" + body + "\r\n0\r\n\r\n",
       "nano_http_invalid"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + body + "\r\n0\r\n\r\n",
       "nano_http_invalid"},
      {"chunk longer than data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + body + "\r\n0\r\n\r\n",
       "nano_http_invalid"},
      {"chunked without last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n18\r\n" + body + "\r\n",
       "nano_http_invalid"},
      {"chunked without final CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n18\r\n" + body + "\r\n0\r\n",
       "nano_http_invalid"},
      {"empty answer", "", "nano_http_invalid"},
      {"JSON without HTTP", body, "nano_http_invalid"},
  };
  for (const auto& c : cases) {
    nano_.respond(PeerReply::raw(c.raw));
    EXPECT_EQ(code_of([&] { transport().nano_info(kNano); }), c.code) << c.label;
  }
}

TEST_F(LocalMinerTransport, NanoRedirectIsNotFollowed) {
  nano_.respond(PeerReply::raw(
      "HTTP/1.1 302 Found\r\nLocation: http://192.168.1.21/api/system/info\r\nContent-Length: 0\r\n\r\n"));
  // The redirect target is mapped to the same fake, so any follow-up connection would show up in
  // the log and the counters below.
  net_.map("192.168.1.21", 80, nano_.port());
  EXPECT_EQ(code_of([&] { transport().nano_info(kNano); }), "nano_info_unavailable_no_redirect_or_fallback");
  EXPECT_EQ(net_.attempt_log(), std::vector<std::string>{kNano + ":80"}) << "exactly one connection";
  EXPECT_EQ(nano_.connections(), 1u);
  EXPECT_EQ(nano_.requests().size(), 1u);
}

TEST_F(LocalMinerTransport, NanoAnswerLeftOpenFailsAtTheDeadline) {
  // A valid answer on a connection that the peer never closes still fails at the deadline with the
  // same code as silence, and both sockets are closed afterwards.
  auto open = FakeNano::ok_json(R"({"minerModel":"Nano 3S"})");
  open.end = PeerReply::End::hold_open;
  nano_.respond(open);
  EXPECT_EQ(code_of([&] { transport(0.5).nano_info(kNano); }), "miner_unreachable_or_timeout");
  auto silent = PeerReply::silence();
  nano_.respond(silent);
  EXPECT_EQ(code_of([&] { transport(0.5).nano_info(kNano); }), "miner_unreachable_or_timeout");
  EXPECT_EQ(net_.open_now(), 0u);
}

}  // namespace
