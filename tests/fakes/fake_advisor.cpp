/*
 * Serves four signed routes (session, challenge, recommendation and permit) on an HTTPS fake,
 * keeping all state in a shared Impl guarded by one mutex. Every request goes through handle,
 * which honours holds, records the envelope and applies a queued failure. Then answer_for checks
 * the envelope and its bindings to earlier sessions, challenges and recommendations, and throws
 * Refused to produce a 400. An accepted document is signed with a per-instance Ed25519 seed whose
 * public key keyring exposes, and it can be tampered with before or after signing. Setters queue
 * one-shot failures and tamperings per route, and the accessors return copies of the recorded
 * state taken under the lock.
 */
#include "fakes/fake_advisor.hpp"
#include "pricewright/trust_link/testing.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/crypto.hpp"
#include "pricewright/trust_settings.hpp"

namespace fakes {

namespace json = core::json;
namespace crypto = core::crypto;

namespace {

// Listed in enum order, so index_of maps them to 0 through 3 for every per-route array in Impl.
constexpr std::array<FakeAdvisor::Route, 4> kRoutes = {FakeAdvisor::Route::session, FakeAdvisor::Route::challenge,
                                                       FakeAdvisor::Route::recommendation, FakeAdvisor::Route::permit};

std::size_t index_of(FakeAdvisor::Route route) { return static_cast<std::size_t>(route); }

// The path suffix appended to PRODUCT_PATH for the route, also used as the prefix of rejection
// reasons.
const char* route_name(FakeAdvisor::Route route) {
  switch (route) {
    case FakeAdvisor::Route::session:
      return "premium/session";
    case FakeAdvisor::Route::challenge:
      return "premium/challenge";
    case FakeAdvisor::Route::recommendation:
      return "premium/recommendation";
    case FakeAdvisor::Route::permit:
      return "premium/execution-permit";
  }
  return "";
}

const char* operation_of(FakeAdvisor::Route route) {
  switch (route) {
    case FakeAdvisor::Route::session:
      return "session";
    case FakeAdvisor::Route::challenge:
      return "challenge";
    case FakeAdvisor::Route::recommendation:
      return "recommendation";
    case FakeAdvisor::Route::permit:
      return "execution_permit";
  }
  return "";
}

// The typ member written into each answer document of the route.
const char* type_of(FakeAdvisor::Route route) {
  switch (route) {
    case FakeAdvisor::Route::session:
      return "vantrel_session";
    case FakeAdvisor::Route::challenge:
      return "vantrel_challenge";
    case FakeAdvisor::Route::recommendation:
      return "vantrel_recommendation";
    case FakeAdvisor::Route::permit:
      return "vantrel_execution_permit";
  }
  return "";
}

// Request fields each operation must carry, exactly.
std::vector<std::string> fields_of(FakeAdvisor::Route route) {
  switch (route) {
    case FakeAdvisor::Route::session:
      return {};
    case FakeAdvisor::Route::challenge:
      return {"session_id", "rig_id", "context_digest", "policy_digest"};
    case FakeAdvisor::Route::recommendation:
      return {"session_id",
              "rig_id",
              "challenge_id",
              "challenge_nonce",
              "context_digest",
              "policy_digest",
              "local_context_observed_at",
              "canonical_context",
              "policy"};
    case FakeAdvisor::Route::permit:
      return {"session_id",
              "rig_id",
              "recommendation_id",
              "execution_id",
              "context_digest",
              "policy_digest",
              "provider_payload_digest",
              "local_context_observed_at",
              "candidate_price",
              "currency",
              "price_unit"};
  }
  return {};
}

// 24 random bytes encode to 32 base64url characters, used for session, challenge and
// recommendation ids and for nonces.
std::string token() { return crypto::base64url_encode(crypto::random_bytes(24)); }

// Hashes the canonical JSON text, so this digest matches the client's only if both sides produce
// the same canonical form.
std::string digest(const json::Value& value) { return crypto::sha256_hex(trust_link::canonical_json(value)); }

// Answers carry this digest of a fixed prefix joined with the rig id, never the rig id itself.
std::string rig_identity_of(const std::string& rig_id) {
  return crypto::sha256_hex("orbisk:tariff_pilot:rig:v1:miningrigrentals:" + rig_id);
}

// Thrown inside a handler for an envelope the fake refuses.
struct Refused {
  std::string reason;
};

// Each check in the handlers ends here on failure. handle catches Refused, records the reason and
// replies 400.
[[noreturn]] void refuse(std::string reason) { throw Refused{std::move(reason)}; }

// Refuses a missing member. A present member of any type is returned unchanged.
const json::Value& field(const json::Object& envelope, std::string_view name) {
  const json::Value* v = envelope.find(name);
  if (v == nullptr) refuse(std::string("missing ") + std::string(name));
  return *v;
}

const std::string& text_field(const json::Object& envelope, std::string_view name) {
  const json::Value& v = field(envelope, name);
  if (!v.is_string()) refuse(std::string("not a text: ") + std::string(name));
  return v.as_string();
}

// Refuses values that are not integers, or that as_int64 cannot give as a 64-bit integer.
std::int64_t int_field(const json::Object& envelope, std::string_view name) {
  const json::Value& v = field(envelope, name);
  std::optional<std::int64_t> i = v.is_integer() ? v.as_int64() : std::nullopt;
  if (!i) refuse(std::string("not an integer: ") + std::string(name));
  return *i;
}

// expires_at is in whole Unix seconds, compared against now().
struct SessionRecord {
  std::string installation_id;
  std::int64_t expires_at;
};

// request_id is the id of the challenge request, which the recommendation request must repeat.
// used makes the challenge single-use.
struct ChallengeRecord {
  std::string request_id, nonce, session_id, installation_id, rig_id, context_digest, policy_digest;
  std::int64_t expires_at;
  bool used = false;
};

struct RecommendationRecord {
  std::string installation_id, rig_id, context_digest, policy_digest, currency, price_unit;
  json::Value candidate_price;
  std::int64_t expires_at;
};

}  // namespace

// All members below seed are read and written only under mutex.
struct FakeAdvisor::Impl {
  Clock clock;
  // A fresh 32-byte Ed25519 seed per instance, so no two fakes share a signing key.
  std::string seed = crypto::random_bytes(32);

  mutable std::mutex mutex;
  // Wakes handlers blocked by hold when release runs, and also wakes wait_held when a handler
  // starts waiting.
  mutable std::condition_variable held_cv;
  Answer answer;
  // Seconds of life per route, indexed by Route: session, challenge, recommendation, permit.
  std::array<std::int64_t, 4> ttl = {300, 60, 120, 30};
  // One pending mutation per route, with its after-signing flag. It is cleared when used.
  std::array<std::optional<std::pair<Mutation, bool>>, 4> tamper;
  std::array<std::optional<int>, 4> failure;
  std::array<bool, 4> held = {false, false, false, false};
  // The number of handlers currently blocked on a held route.
  std::size_t waiting = 0;
  std::array<std::vector<json::Object>, 4> received;
  std::vector<std::string> rejected;
  std::vector<std::string> issued_sessions;
  std::map<std::string, SessionRecord> sessions;
  std::map<std::string, ChallengeRecord> challenges;
  std::map<std::string, RecommendationRecord> recommendations;
  // Every execution id a permit has been issued for. Reuse is refused.
  std::set<std::string> executions;

  // Last member: destroyed (stopped and joined) before the state above.
  std::unique_ptr<HttpsFake> server;

  // Floors the clock, so 100.9 becomes 100, and all expiry and skew checks work in whole seconds.
  std::int64_t now() const { return static_cast<std::int64_t>(std::floor(clock())); }

  // Checks the envelope of `route`; returns the installation id it proves.
  std::string check_envelope(Route route, const json::Object& envelope) const {
    static constexpr std::array<std::string_view, 7> kReserved = {
        "schema_version", "product_id", "operation", "request_id", "issued_at", "installation_public_key_b64",
        "signature"};
    const std::vector<std::string> fields = fields_of(route);
    // Checking the member count and then requiring each named member means the envelope holds
    // exactly these members and no others. A challenge envelope, for example, needs 7 + 4 = 11.
    if (envelope.size() != kReserved.size() + fields.size()) refuse("envelope member count");
    for (std::string_view name : kReserved) field(envelope, name);
    for (const std::string& name : fields) field(envelope, name);
    if (int_field(envelope, "schema_version") != 1) refuse("schema_version");
    if (text_field(envelope, "product_id") != trust_settings::PRODUCT_ID) refuse("product_id");
    if (text_field(envelope, "operation") != operation_of(route)) refuse("operation");
    // Only the length of request_id is checked, not its characters.
    if (text_field(envelope, "request_id").size() != 32) refuse("request_id form");
    // issued_at may differ from now by up to 120 s either way. At now 1000, both 880 and 1120
    // pass, while 879 is refused.
    if (std::llabs(int_field(envelope, "issued_at") - now()) > 120) refuse("issued_at skew");
    std::optional<std::string> public_key = crypto::base64_decode(text_field(envelope, "installation_public_key_b64"));
    if (!public_key || public_key->size() != 32) refuse("public key form");
    // The signature must decode strictly to exactly 64 bytes.
    std::optional<std::string> signature = crypto::base64url_decode_strict(text_field(envelope, "signature"), 64);
    if (!signature) refuse("signature form");
    // Verified over the canonical JSON of the envelope exactly as received.
    if (!crypto::ed25519_verify(*public_key, trust_link::canonical_json(envelope), *signature)) {
      refuse("envelope signature");
    }
    // The installation id is the hash of the domain constant followed by the raw 32-byte key, so
    // the same key always proves the same id.
    return crypto::sha256_hex(std::string(trust_link::INSTALLATION_ID_DOMAIN) + *public_key);
  }

  // Refuses an unknown session, a session of another installation, or a session with expires_at <=
  // now. A session expiring at 1300 is therefore already dead at now 1300.
  const SessionRecord& live_session(const json::Object& envelope, const std::string& installation_id) const {
    auto it = sessions.find(text_field(envelope, "session_id"));
    if (it == sessions.end()) refuse("unknown session");
    if (it->second.installation_id != installation_id) refuse("session of another installation");
    if (it->second.expires_at <= now()) refuse("session expired");
    return it->second;
  }

  // Members shared by every answer. issued_at and not_before are both now, and request_id echoes
  // the envelope's.
  json::Object base_document(Route route, const std::string& installation_id, const json::Object& envelope,
                             std::int64_t expires_at) const {
    const std::int64_t t = now();
    json::Object doc;
    doc.set("typ", json::Value(type_of(route)));
    doc.set("schema_version", json::Value(1));
    doc.set("issuer", json::Value(trust_settings::PUBLIC_BASE_URL));
    doc.set("audience", json::Value("orbisk-vantrel-desktop"));
    doc.set("product_id", json::Value(trust_settings::PRODUCT_ID));
    doc.set("installation_id", json::Value(installation_id));
    doc.set("request_id", field(envelope, "request_id"));
    doc.set("issued_at", json::Value(static_cast<long long>(t)));
    doc.set("not_before", json::Value(static_cast<long long>(t)));
    doc.set("expires_at", json::Value(static_cast<long long>(expires_at)));
    doc.set("signing_key_id", json::Value(trust_settings::TRUST_KEY_ID));
    return doc;
  }

  // Builds the answer of one route under the mutex; refuses bad envelopes.
  json::Object answer_for(Route route, const json::Object& envelope) {
    const std::string installation_id = check_envelope(route, envelope);
    const std::int64_t t = now();
    const std::int64_t ttl_s = ttl[index_of(route)];
    switch (route) {
      case Route::session: {
        const std::string session_id = token();
        // The session lives for the route's ttl (default 300 s) from now.
        sessions[session_id] = SessionRecord{installation_id, t + ttl_s};
        issued_sessions.push_back(session_id);
        json::Object doc = base_document(route, installation_id, envelope, t + ttl_s);
        doc.set("session_id", json::Value(session_id));
        return doc;
      }
      case Route::challenge: {
        const SessionRecord& session = live_session(envelope, installation_id);
        const std::string& rig_id = text_field(envelope, "rig_id");
        // Expiry is capped by the session. At t=1000 with ttl 60 and a session expiring at 1030,
        // the challenge expires at 1030.
        ChallengeRecord record{text_field(envelope, "request_id"),
                               token(),
                               text_field(envelope, "session_id"),
                               installation_id,
                               rig_id,
                               text_field(envelope, "context_digest"),
                               text_field(envelope, "policy_digest"),
                               std::min(t + ttl_s, session.expires_at)};
        // challenge_id and the nonce are separate tokens. Both go to the client, and the
        // recommendation request must return both.
        const std::string challenge_id = token();
        json::Object doc = base_document(route, installation_id, envelope, record.expires_at);
        doc.set("session_id", json::Value(record.session_id));
        doc.set("rig_identity", json::Value(rig_identity_of(rig_id)));
        doc.set("challenge_id", json::Value(challenge_id));
        doc.set("challenge_nonce", json::Value(record.nonce));
        doc.set("context_digest", json::Value(record.context_digest));
        doc.set("policy_digest", json::Value(record.policy_digest));
        challenges[challenge_id] = std::move(record);
        return doc;
      }
      case Route::recommendation: {
        const SessionRecord& session = live_session(envelope, installation_id);
        auto it = challenges.find(text_field(envelope, "challenge_id"));
        if (it == challenges.end()) refuse("unknown challenge");
        ChallengeRecord& challenge = it->second;
        // These checks run before the challenge is marked used, so any refusal leaves it usable.
        if (challenge.used) refuse("challenge used");
        if (challenge.expires_at <= t) refuse("challenge expired");
        if (challenge.request_id != text_field(envelope, "request_id")) refuse("request id differs from challenge");
        if (challenge.nonce != text_field(envelope, "challenge_nonce")) refuse("challenge nonce");
        if (challenge.session_id != text_field(envelope, "session_id")) refuse("challenge session");
        if (challenge.installation_id != installation_id) refuse("challenge installation");
        if (challenge.rig_id != text_field(envelope, "rig_id")) refuse("challenge rig");
        const json::Value& context = field(envelope, "canonical_context");
        const json::Value& policy = field(envelope, "policy");
        if (!context.is_object() || !policy.is_object()) refuse("context or policy not an object");
        // Both digests are recomputed from the objects sent. The policy digest covers the policy,
        // and the context digest covers an object holding the context and that policy digest. Each
        // must match both the envelope and the values stored at challenge time.
        const std::string policy_digest = digest(policy);
        json::Object digest_input;
        digest_input.set("context", context);
        digest_input.set("policy_digest", json::Value(policy_digest));
        const std::string context_digest = digest(json::Value(digest_input));
        if (policy_digest != text_field(envelope, "policy_digest") || policy_digest != challenge.policy_digest) {
          refuse("policy digest");
        }
        if (context_digest != text_field(envelope, "context_digest") || context_digest != challenge.context_digest) {
          refuse("context digest");
        }
        // rig_id is compared as a JSON value, so it matches only a string entry with the same
        // text, not a number.
        const json::Value* ids = context.as_object().find("own_listing_ids");
        if (ids == nullptr || !ids->is_array() ||
            std::find(ids->as_array().begin(), ids->as_array().end(), field(envelope, "rig_id")) ==
                ids->as_array().end()) {
          refuse("rig not listed");
        }
        // The observation time is only type-checked, not compared with the clock.
        int_field(envelope, "local_context_observed_at");
        // Marked only after every check passes. A second recommendation for the same challenge is
        // then refused as "challenge used".
        challenge.used = true;

        const json::Object& c = context.as_object();
        const std::string recommendation_id = token();
        // The configured price is stored in the record whatever the decision is, but the document
        // carries null unless the decision is "price".
        const bool is_price = answer.decision == "price";
        RecommendationRecord record{installation_id,
                                    challenge.rig_id,
                                    context_digest,
                                    policy_digest,
                                    text_field(c, "currency"),
                                    text_field(c, "price_unit"),
                                    answer.candidate_price,
                                    std::min(t + ttl[index_of(route)], session.expires_at)};
        json::Object doc = base_document(route, installation_id, envelope, record.expires_at);
        doc.set("session_id", field(envelope, "session_id"));
        doc.set("rig_identity", json::Value(rig_identity_of(challenge.rig_id)));
        doc.set("challenge_id", field(envelope, "challenge_id"));
        doc.set("recommendation_id", json::Value(recommendation_id));
        doc.set("context_digest", json::Value(context_digest));
        doc.set("policy_digest", json::Value(policy_digest));
        doc.set("algorithm_version", json::Value("public-cohort-premium-v1"));
        // A random snapshot id of 12 token characters, with an observation time 10 s before now.
        doc.set("market_snapshot_id", json::Value("snap-" + token().substr(0, 12)));
        doc.set("market_observed_at", json::Value(static_cast<long long>(t - 10)));
        doc.set("market_coverage", json::Value(answer.market_coverage));
        // field refuses the request if the context lacks any of these four members.
        doc.set("algorithm", field(c, "algorithm"));
        doc.set("catalog_revision", field(c, "catalog_revision"));
        doc.set("currency", field(c, "currency"));
        doc.set("price_unit", field(c, "price_unit"));
        doc.set("period_seconds", json::Value(86400));
        doc.set("decision", json::Value(answer.decision));
        doc.set("reason", json::Value(answer.reason));
        doc.set("candidate_price", is_price ? answer.candidate_price : json::Value(nullptr));
        json::Object diagnostics;
        diagnostics.set("cohort_size", json::Value(12));
        diagnostics.set("source", json::Value("fake"));
        diagnostics.set("fresh", json::Value(true));
        doc.set("diagnostics", json::Value(std::move(diagnostics)));
        recommendations[recommendation_id] = std::move(record);
        return doc;
      }
      case Route::permit: {
        // The recommendation may come from an earlier session; the permit
        // request names the session the client holds now.
        const SessionRecord& session = live_session(envelope, installation_id);
        // Bound to the installation, not to the session that produced it.
        auto it = recommendations.find(text_field(envelope, "recommendation_id"));
        if (it == recommendations.end()) refuse("unknown recommendation");
        const RecommendationRecord& rec = it->second;
        if (rec.installation_id != installation_id) refuse("recommendation of another installation");
        if (rec.expires_at <= t) refuse("recommendation expired");
        if (rec.rig_id != text_field(envelope, "rig_id")) refuse("permit rig");
        if (rec.context_digest != text_field(envelope, "context_digest")) refuse("permit context digest");
        if (rec.policy_digest != text_field(envelope, "policy_digest")) refuse("permit policy digest");
        // Compared as JSON values, so the string "0.0001" and the number 0.0001 differ.
        if (rec.candidate_price != field(envelope, "candidate_price")) refuse("permit candidate");
        if (rec.currency != text_field(envelope, "currency")) refuse("permit currency");
        if (rec.price_unit != text_field(envelope, "price_unit")) refuse("permit price unit");
        int_field(envelope, "local_context_observed_at");
        // The exact price item, built here from the recommendation.
        const std::string unit =
            rec.price_unit.substr(rec.currency.size() + 1, rec.price_unit.size() - rec.currency.size() - 5);
        std::string lower = unit;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // rig_id is inserted unquoted, so it is read as a JSON number. The text is parsed before
        // digesting, so only its canonical form matters, not the spacing here.
        const std::string item_text = R"({"id":)" + rec.rig_id + R"(,"price":{"type":")" + lower + R"(",")" +
                                      rec.currency + R"(":{"price":)" + json::write_compact(rec.candidate_price) +
                                      "}}}";
        if (digest(json::parse(item_text)) != text_field(envelope, "provider_payload_digest")) {
          refuse("payload digest");
        }
        const std::string& execution_id = text_field(envelope, "execution_id");
        // The execution id must have at least 16 characters and must never have been seen. It is
        // recorded before the answer is built, so even a tampered answer uses it up.
        if (execution_id.size() < 16 || executions.count(execution_id) != 0) refuse("execution id");
        executions.insert(execution_id);
        // Expiry is the earliest of the three. At t=1000 with ttl 30, the recommendation ending at
        // 1100 and the session at 1020, the permit expires at 1020.
        const std::int64_t expires_at = std::min({t + ttl[index_of(route)], rec.expires_at, session.expires_at});
        json::Object doc = base_document(route, installation_id, envelope, expires_at);
        doc.set("session_id", field(envelope, "session_id"));
        doc.set("rig_identity", json::Value(rig_identity_of(rec.rig_id)));
        doc.set("recommendation_id", field(envelope, "recommendation_id"));
        doc.set("execution_id", json::Value(execution_id));
        doc.set("context_digest", json::Value(rec.context_digest));
        doc.set("policy_digest", json::Value(rec.policy_digest));
        doc.set("provider_payload_digest", field(envelope, "provider_payload_digest"));
        doc.set("candidate_price", rec.candidate_price);
        doc.set("currency", json::Value(rec.currency));
        doc.set("price_unit", json::Value(rec.price_unit));
        doc.set("uses", json::Value(1));
        return doc;
      }
    }
    refuse("route");
  }

  // Signs the canonical JSON of the document as it stands, which does not yet include this
  // signature member.
  void sign(json::Object& doc) const {
    doc.set("signature",
            json::Value(crypto::base64url_encode(crypto::ed25519_sign(seed, trust_link::canonical_json(doc)))));
  }

  // One request: status and body.
  std::pair<int, std::string> handle(Route route, const std::string& body) {
    std::unique_lock lock(mutex);
    // A held handler counts itself and notifies, so wait_held sees it. It then waits with the
    // mutex released until release clears the flag.
    if (held[index_of(route)]) {
      ++waiting;
      held_cv.notify_all();
      held_cv.wait(lock, [&] { return !held[index_of(route)]; });
      --waiting;
    }
    // A body whose parsing or object conversion throws is rejected before it is recorded, so count
    // does not include it.
    json::Object envelope;
    try {
      envelope = json::parse(body).as_object();
    } catch (const std::exception&) {
      rejected.push_back("body is not a JSON object");
      return {400, R"({"error":"bad_request"})"};
    }
    // Recorded before the failure check, so a failed trip still counts as received.
    received[index_of(route)].push_back(envelope);
    if (std::optional<int> status = std::exchange(failure[index_of(route)], std::nullopt)) {
      return {*status, R"({"error":"unavailable"})"};
    }
    json::Object doc;
    try {
      doc = answer_for(route, envelope);
    } catch (const Refused& r) {
      rejected.push_back(std::string(route_name(route)) + ": " + r.reason);
      return {400, R"({"error":"request_rejected"})"};
    }
    // Reached only when answer_for succeeded, so a refused request leaves a queued tampering in
    // place for the next one.
    std::optional<std::pair<Mutation, bool>> change = std::exchange(tamper[index_of(route)], std::nullopt);
    if (change && !change->second) change->first(doc);
    sign(doc);
    if (change && change->second) change->first(doc);
    return {200, json::write_compact(json::Value(doc))};
  }
};

// The handlers capture a raw Impl pointer. It stays valid because the server lives inside Impl as
// its last member and is destroyed before the rest.
FakeAdvisor::FakeAdvisor(Clock clock, const TestCa& ca) : impl_(std::make_shared<Impl>()) {
  impl_->clock = std::move(clock);
  impl_->server = std::make_unique<HttpsFake>(Scheme::https, ca);
  Impl* impl = impl_.get();
  for (Route route : kRoutes) {
    impl_->server->on("POST", std::string(trust_settings::PRODUCT_PATH) + route_name(route),
                      [impl, route](const RecordedRequest& request) {
                        auto [status, body] = impl->handle(route, request.body);
                        return Reply::json(status, std::move(body));
                      });
  }
}

// Releasing first lets held handlers finish before the server stops.
FakeAdvisor::~FakeAdvisor() {
  release();
  impl_->server->stop();
}

// Maps the compiled key id to the base64 public key derived from this instance's seed.
trust_link::Keyring FakeAdvisor::keyring() const {
  return {{std::string(trust_settings::TRUST_KEY_ID),
           crypto::base64_encode(crypto::ed25519_public_from_seed(impl_->seed))}};
}

std::string FakeAdvisor::base_url() const { return impl_->server->base_url(); }

// Goes through the real HTTPS client path and trusts the fake's CA file.
advisor_link::AdvisorLink::Sender FakeAdvisor::sender() const {
  const std::string base = base_url();
  const std::string ca = impl_->server->ca_file();
  return [base, ca](std::string_view path, const json::Object& envelope) {
    return trust_link::internal::post_server_to(base, path, envelope, trust_link::internal::default_opener(ca));
  };
}

// The shared_ptr copy keeps Impl alive for as long as the sender exists. Any non-200 reply,
// refusals included, becomes server_unavailable, and a path matching no route becomes
// server_path_rejected.
advisor_link::AdvisorLink::Sender FakeAdvisor::direct_sender() const {
  std::shared_ptr<Impl> impl = impl_;
  return [impl](std::string_view path, const json::Object& envelope) {
    for (Route route : kRoutes) {
      if (path == std::string(trust_settings::PRODUCT_PATH) + route_name(route)) {
        auto [status, body] = impl->handle(route, json::write_compact(json::Value(envelope)));
        if (status != 200) throw trust_link::TrustLinkError("server_unavailable");
        return json::parse(body).as_object();
      }
    }
    throw trust_link::TrustLinkError("server_path_rejected");
  };
}

void FakeAdvisor::set_answer(Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer = std::move(answer);
}

void FakeAdvisor::set_ttl(Route route, std::int64_t seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->ttl[index_of(route)] = seconds;
}

// Replaces any mutation still pending on the route.
void FakeAdvisor::tamper_next(Route route, Mutation mutate, bool after_signing) {
  std::lock_guard lock(impl_->mutex);
  impl_->tamper[index_of(route)] = std::make_pair(std::move(mutate), after_signing);
}

// Used up by the next request on the route whose body parses, before any envelope checks.
void FakeAdvisor::fail_next(Route route, int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->failure[index_of(route)] = status;
}

void FakeAdvisor::hold(Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->held[index_of(route)] = true;
}

void FakeAdvisor::release() {
  std::lock_guard lock(impl_->mutex);
  // Clears the holds of every route at once.
  impl_->held.fill(false);
  impl_->held_cv.notify_all();
}

// Returns true once at least n handlers are waiting, and false if the timeout passes first.
bool FakeAdvisor::wait_held(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->held_cv.wait_for(lock, timeout, [&] { return impl_->waiting >= n; });
}

std::size_t FakeAdvisor::count(Route route) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received[index_of(route)].size();
}

// Returns a copy, so the caller's vector does not change as later requests arrive.
std::vector<json::Object> FakeAdvisor::envelopes(Route route) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received[index_of(route)];
}

std::vector<std::string> FakeAdvisor::rejections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rejected;
}

std::vector<std::string> FakeAdvisor::session_ids() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->issued_sessions;
}

}  // namespace fakes
