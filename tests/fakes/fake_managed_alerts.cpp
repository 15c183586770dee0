/*
 * Runs an HTTPS fake of the managed-alerts service with one POST route for each entry of
 * notice_relay::OPERATIONS, and each route forwards to Impl::handle. handle holds the Impl mutex
 * for the whole request. It logs the operation and runs check, which throws Refused at the first
 * rule that fails; that becomes a 401 with the reason logged. A request that passes has its
 * envelope recorded and is answered with a queued reply or a built-in one. Sessions granted by
 * "register" are kept in the Impl and required by later checks, so a test must register before any
 * other operation can pass.
 */
#include "fakes/fake_managed_alerts.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/crypto.hpp"
#include "pricewright/notice_relay/testing.hpp"
#include "pricewright/notice_terms.hpp"
#include "pricewright/trust_link.hpp"
#include "pricewright/trust_settings.hpp"

namespace fakes {

namespace json = core::json;
namespace crypto = core::crypto;

namespace {

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// refuse never returns, which lets the text and integer helpers in check end one path with it and
// still return a value on the others.
[[noreturn]] void refuse(const std::string& why) { throw Refused(why); }

struct Session {
  std::string public_key;
  std::int64_t expires_at = 0;
};

}  // namespace

struct FakeManagedAlerts::Impl {
  Clock clock;
  mutable std::mutex mutex;
  // Session lifetime in seconds, added to now() when a token is granted.
  std::int64_t ttl = 600;
  json::Object status{{"destinations", json::Array{}}, {"rules", json::Array{}}};
  // At most one queued reply per operation; answer_next overwrites any reply still waiting.
  std::map<std::string, Reply> next;
  std::vector<std::string> operations;
  // std::less<> lets envelopes() look up entries with a string_view without building a string.
  std::map<std::string, std::vector<json::Object>, std::less<>> accepted;
  std::vector<std::string> rejected;
  std::vector<std::string> issued;
  std::map<std::string, Session> sessions;
  // Last member: stopped and joined before the state above goes.
  std::unique_ptr<HttpsFake> server;

  // Floors the clock to whole seconds, so 1000.9 counts as 1000 for both the skew check and
  // session expiry.
  std::int64_t now() const { return static_cast<std::int64_t>(std::floor(clock())); }

  // Checks one request; returns the envelope and the public key it proves.
  std::pair<json::Object, std::string> check(const std::string& operation, const RecordedRequest& request) const {
    json::Value parsed;
    try {
      parsed = json::parse(request.body);
    } catch (const std::exception&) {
      refuse("body is not JSON");
    }
    if (!parsed.is_object()) refuse("body is not an object");
    // The body must equal notice_terms::canonical of its own parse exactly, so any other spelling
    // of the same JSON is refused.
    if (notice_terms::canonical(parsed) != request.body) refuse("body is not in canonical form");
    const json::Object& envelope = parsed.as_object();
    static constexpr std::array<std::string_view, 7> kReserved = {
        "schema_version", "product_id", "operation", "request_id", "issued_at", "installation_public_key_b64",
        "signature"};
    const bool registration = operation == "register";
    // A register envelope has exactly the 7 reserved members, and every other operation has
    // exactly 9; the two extra members must be data and session_token, which are checked below.
    if (envelope.size() != kReserved.size() + (registration ? 0 : 2)) refuse("envelope member count");
    for (std::string_view name : kReserved)
      if (!envelope.contains(name)) refuse("missing " + std::string(name));
    auto text = [&](std::string_view name) -> const std::string& {
      const json::Value* v = envelope.find(name);
      if (!v || !v->is_string()) refuse(std::string(name) + " not text");
      return v->as_string();
    };
    auto integer = [&](std::string_view name) -> std::int64_t {
      const json::Value* v = envelope.find(name);
      // A value the JSON layer marks as an integer but that has no int64 form is refused as well.
      if (!v || !v->is_integer() || !v->as_int64()) refuse(std::string(name) + " not an integer");
      return *v->as_int64();
    };
    if (integer("schema_version") != 1) refuse("schema_version");
    if (text("product_id") != trust_settings::PRODUCT_ID) refuse("product_id");
    // A register request must carry alerts_register, and any other request carries alerts_
    // followed by its route's name, e.g. alerts_status for status.
    if (text("operation") != (registration ? "alerts_register" : "alerts_" + operation)) refuse("operation");
    if (text("request_id").size() != 32) refuse("request_id form");
    // Allowed skew is 120 s either way: with now() at 1000, issued_at values of 880 and 1120 pass,
    // while 879 and 1121 are refused.
    if (std::llabs(integer("issued_at") - now()) > 120) refuse("issued_at skew");
    const std::optional<std::string> public_key = crypto::base64_decode(text("installation_public_key_b64"));
    if (!public_key || public_key->size() != 32) refuse("public key form");
    const std::optional<std::string> signature = crypto::base64url_decode_strict(text("signature"), 64);
    if (!signature) refuse("signature form");
    // The signature is checked over trust_link's canonical JSON of the envelope, using the key the
    // envelope itself names; the session check that follows ties that key to a registered
    // installation.
    if (!crypto::ed25519_verify(*public_key, trust_link::canonical_json(envelope), *signature))
      refuse("envelope signature");
    if (!registration) {
      const json::Value* data = envelope.find("data");
      if (!data || !data->is_object()) refuse("data not an object");
      auto it = sessions.find(text("session_token"));
      if (it == sessions.end()) refuse("unknown session");
      if (it->second.public_key != *public_key) refuse("session of another installation");
      // A session granted when now() was 1000 with a ttl of 600 has expires_at 1600, so it serves
      // requests up to 1599 and is refused from 1600 on.
      if (it->second.expires_at <= now()) refuse("session expired");
    }
    return {envelope, *public_key};
  }

  Reply handle(const std::string& operation, const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    // The operation is logged before the checks, so operations() also lists refused requests.
    operations.push_back(operation);
    std::pair<json::Object, std::string> checked;
    try {
      checked = check(operation, request);
    } catch (const Refused& e) {
      rejected.push_back(operation + ": " + e.what());
      return Reply::json(401, R"({"error":"request_refused"})");
    }
    // Only envelopes that passed every check reach accepted, and only such a request consumes a
    // queued reply; a refused request leaves the queued reply waiting.
    accepted[operation].push_back(checked.first);
    // A queued reply replaces the built-in answer entirely; for register this means no session is
    // created and nothing is added to issued.
    if (auto it = next.find(operation); it != next.end()) {
      Reply reply = std::move(it->second);
      next.erase(it);
      return reply;
    }
    if (operation == "register") {
      // 24 random bytes encode to 32 base64url characters, which follow the prefix.
      const std::string token =
          std::string(notice_relay::SESSION_TOKEN_PREFIX) + crypto::base64url_encode(crypto::random_bytes(24));
      issued.push_back(token);
      sessions[token] = Session{checked.second, now() + ttl};
      return Reply::json(
          200, json::write_compact(json::Object{
                   {"session_token", token}, {"expires_at", static_cast<long long>(now() + ttl)}, {"poll_after", 60}}));
    }
    if (operation == "status") return Reply::json(200, json::write_compact(status));
    if (operation == "events") return Reply::json(200, R"({"queued":true})");
    if (operation == "pairing")
      return Reply::json(200, R"({"pairing_code":"K7Q-4XP","url":"/account/vantrel/alerts/pair"})");
    // Any operation not matched above gets the revoked answer.
    return Reply::json(200, R"({"revoked":true})");
  }
};

FakeManagedAlerts::FakeManagedAlerts(Clock clock, const TestCa& ca) : impl_(std::make_shared<Impl>()) {
  // The clock is set before the server exists, so no request can reach handle while the clock is
  // still empty.
  impl_->clock = std::move(clock);
  impl_->server = std::make_unique<HttpsFake>(Scheme::https, ca);
  std::weak_ptr<Impl> weak = impl_;
  for (std::string_view operation : notice_relay::OPERATIONS) {
    const std::string name(operation);
    // Each route captures the Impl weakly and its own operation name by value, and it answers 503
    // once the Impl is gone.
    impl_->server->on("POST", std::string(notice_relay::PATH) + name, [weak, name](const RecordedRequest& request) {
      auto impl = weak.lock();
      if (!impl) return Reply::json(503, "{}");
      return impl->handle(name, request);
    });
  }
}

FakeManagedAlerts::~FakeManagedAlerts() { impl_->server->stop(); }

notice_relay::ManagedAlerts::Transport FakeManagedAlerts::transport() const {
  // The transport captures copies of the origin and the CA path only, and posts through
  // notice_relay's own send_to.
  return [origin = impl_->server->base_url(), ca = impl_->server->ca_file()](std::string_view operation,
                                                                             const json::Object& payload) {
    return notice_relay::internal::send_to(origin, operation, payload, ca);
  };
}

std::string FakeManagedAlerts::base_url() const { return impl_->server->base_url(); }
const std::string& FakeManagedAlerts::ca_file() const { return impl_->server->ca_file(); }

void FakeManagedAlerts::set_session_ttl(std::int64_t seconds) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->ttl = seconds;
}

void FakeManagedAlerts::set_status(json::Object status) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->status = std::move(status);
}

void FakeManagedAlerts::answer_next(const std::string& operation, Reply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->next[operation] = std::move(reply);
}

std::vector<std::string> FakeManagedAlerts::operations() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->operations;
}

std::vector<json::Object> FakeManagedAlerts::envelopes(std::string_view operation) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->accepted.find(operation);
  // An operation with no accepted envelope yields an empty list, and the lookup adds no entry to
  // the map.
  return it == impl_->accepted.end() ? std::vector<json::Object>{} : it->second;
}

std::vector<std::string> FakeManagedAlerts::rejections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->rejected;
}

std::vector<std::string> FakeManagedAlerts::tokens_issued() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->issued;
}

std::vector<RecordedRequest> FakeManagedAlerts::requests() const { return impl_->server->requests(); }

}  // namespace fakes
