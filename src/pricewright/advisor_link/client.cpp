/*
 * Implements the advisor client's exchanges. Each public call builds fields, has the installation
 * identity sign them, posts them through the sender to a route under the product path, and passes
 * the reply through verify before using any of it. verify checks, in order: the server signature,
 * the exact member set for the document type, the fixed header values, the members the caller
 * expects, the issue and expiry times against the clock, and then the type's own rules.
 * open_session publishes a session snapshot that recommend and permit read; recommend caches its
 * verified result in quotes_ by recommendation id, and permit removes that entry after one
 * successful use. Every exchange holds the recursive lock_, and session_ is swapped only through
 * publish under session_guard_.
 */
#include "pricewright/advisor_link/client.hpp"

#define PW_ADVISOR_LINK_INTERNAL

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "core/crypto.hpp"
#include "core/decimal.hpp"
#include "pricewright/advisor_link/internal.hpp"

namespace advisor_link {

namespace json = core::json;
using namespace internal;

// ---- advisor client --------------------------------------------------------------

namespace {

// Members that every server document carries. No extra list may repeat one of these names: the
// size check in members_are_base_and would then reject every document of that type.
constexpr auto kBase = std::to_array<std::string_view>({
    "typ",
    "schema_version",
    "issuer",
    "audience",
    "product_id",
    "installation_id",
    "request_id",
    "issued_at",
    "not_before",
    "expires_at",
    "signing_key_id",
    "signature",
});

// A session reply adds only the session id to the base members.
constexpr auto kSessionExtra = std::to_array<std::string_view>({"session_id"});
constexpr auto kChallengeExtra = std::to_array<std::string_view>({
    "session_id",
    "rig_identity",
    "challenge_id",
    "challenge_nonce",
    "context_digest",
    "policy_digest",
});
constexpr auto kRecommendationExtra = std::to_array<std::string_view>({
    "session_id",
    "rig_identity",
    "challenge_id",
    "recommendation_id",
    "context_digest",
    "policy_digest",
    "algorithm_version",
    "market_snapshot_id",
    "market_observed_at",
    "market_coverage",
    "algorithm",
    "catalog_revision",
    "currency",
    "price_unit",
    "period_seconds",
    "decision",
    "reason",
    "candidate_price",
    "diagnostics",
});
// verify requires uses to be the integer 1, and the price members to equal those of the cached
// recommendation.
constexpr auto kPermitExtra = std::to_array<std::string_view>({
    "session_id",
    "rig_identity",
    "recommendation_id",
    "execution_id",
    "context_digest",
    "policy_digest",
    "provider_payload_digest",
    "candidate_price",
    "currency",
    "price_unit",
    "uses",
});

// The document must hold exactly the base members plus `extra`. The count check rejects any
// additional member, and the two all_of passes require each listed name. Example: a session reply
// needs 12 + 1 = 13 members, so a 14th member of any name fails.
template <std::size_t N>
bool members_are_base_and(const json::Object& doc, const std::array<std::string_view, N>& extra) {
  if (doc.size() != kBase.size() + N) return false;
  const auto present = [&](std::string_view n) { return doc.contains(n); };
  return std::all_of(kBase.begin(), kBase.end(), present) && std::all_of(extra.begin(), extra.end(), present);
}

// Picks the member list for each document type; a value outside the four cases falls through to
// false.
bool exact_member_set(const json::Object& doc, DocumentType type) {
  switch (type) {
    case DocumentType::session:
      return members_are_base_and(doc, kSessionExtra);
    case DocumentType::challenge:
      return members_are_base_and(doc, kChallengeExtra);
    case DocumentType::recommendation:
      return members_are_base_and(doc, kRecommendationExtra);
    case DocumentType::execution_permit:
      return members_are_base_and(doc, kPermitExtra);
  }
  return false;
}

// The integer of a member that passed is_int (beyond 64 bits counts as a failure).
std::int64_t int_member(const json::Object& doc, std::string_view name) {
  std::optional<std::int64_t> v = doc.at(name).as_int64();
  if (!v) fail();
  return *v;
}

// Type-specific checks on a recommendation reply, run after verify's common checks; any failure
// rejects the whole reply.
void check_recommendation_rules(const json::Object& doc) {
  if (!match(Pattern::token, doc.at("recommendation_id"))) fail();
  if (!is_text(doc.find("algorithm_version"), ALGORITHM_VERSION)) fail();
  const json::Value& decision = doc.at("decision");
  static constexpr auto kDecisions =
      std::to_array<std::string_view>({"price", "hold", "insufficient_data", "unavailable"});
  // A non-string decision is rejected before as_string is read.
  if (!decision.is_string() || !contains(kDecisions, decision.as_string())) fail();
  if (!match(Pattern::label, doc.at("reason"))) fail();
  const json::Value& coverage = doc.at("market_coverage");
  // Coverage must be a decimal text no greater than 1, so "0.85" passes and "1.5" fails. amount()
  // is reached only after the pattern matched, so its parse cannot fail.
  if (!match(Pattern::amount, coverage) || amount(coverage) > constant("1")) fail();
  const json::Value& period = doc.at("period_seconds");
  // The period is compared by its integer digits, so only the integer 86400 passes; a string or
  // fractional spelling of it is rejected.
  if (!period.is_integer() || period.integer_digits() != "86400") fail();
  const json::Value& diagnostics = doc.at("diagnostics");
  // The check allows at most MAX_DIAGNOSTICS (32) entries, each a string, integer or boolean;
  // nested objects, arrays, null and non-integer numbers are rejected.
  if (!diagnostics.is_object() || diagnostics.as_object().size() > MAX_DIAGNOSTICS) fail();
  for (const auto& [name, v] : diagnostics.as_object()) {
    if (!v.is_string() && !v.is_integer() && !v.is_bool()) fail();
  }
  const bool is_price = decision.as_string() == "price";
  const json::Value& candidate = doc.at("candidate_price");
  // A candidate price is present exactly when the decision is "price". A null candidate with
  // decision "price" fails, and so does any non-null candidate with another decision.
  if (candidate.is_null() == is_price) fail();
  if (!candidate.is_null() && !match(Pattern::amount, candidate)) fail();
  if (is_price) {
    // A priced recommendation must also name a non-falsy market snapshot and carry an integer
    // observation time.
    if (json::is_falsy(doc.at("market_snapshot_id"))) fail();
    if (!is_int(doc.at("market_observed_at"), 0)) fail();
  }
}

// The full path is PRODUCT_PATH followed directly by the route text.
std::string path_of(std::string_view route) {
  std::string path(trust_settings::PRODUCT_PATH);
  path += route;
  return path;
}

}  // namespace

// The document kind handed to verify_server_signature for each type; an unknown type gets the
// empty string.
std::string_view type_name(DocumentType type) {
  switch (type) {
    case DocumentType::session:
      return "vantrel_session";
    case DocumentType::challenge:
      return "vantrel_challenge";
    case DocumentType::recommendation:
      return "vantrel_recommendation";
    case DocumentType::execution_permit:
      return "vantrel_execution_permit";
  }
  return "";
}

// The longest allowed span from issued_at to expires_at, in seconds; verify rejects a longer span.
// An unknown type gets 0, which no reply can meet, because verify also requires a positive span.
std::int64_t max_ttl(DocumentType type) {
  switch (type) {
    case DocumentType::session:
      return 300;
    case DocumentType::challenge:
      return 60;
    case DocumentType::recommendation:
      return 120;
    case DocumentType::execution_permit:
      return 30;
  }
  return 0;
}

AdvisorLink::AdvisorLink(std::shared_ptr<const trust_link::InstallationIdentity> identity, trust_link::Keyring keyring,
                         Sender sender, std::shared_ptr<const core::clock::Clock> clock)
    : identity_(std::move(identity)),
      keyring_(std::move(keyring)),
      sender_(std::move(sender)),
      clock_(core::clock::or_system(std::move(clock))) {
  // The identity is required. Its installation id is read once here, and every reply's
  // installation_id is compared against this copy.
  if (!identity_) throw core::ValueError("advisor identity missing");
  installation_id_ = identity_->installation_id();
  // An empty sender falls back to trust_link::post_server.
  if (!sender_) {
    sender_ = [](std::string_view path, const json::Object& envelope) {
      return trust_link::post_server(path, envelope);
    };
  }
}

std::int64_t AdvisorLink::now() const {
  // Truncates toward zero, so a reading of 123.9 gives 123.
  const double t = std::trunc(clock_->wall());
  // Keeps every "now + n" below within 64 bits.
  if (!(std::fabs(t) < 1e15)) throw core::ValueError("advisor clock reading out of range");
  // NaN fails the comparison above as well, so only finite readings with magnitude below 1e15
  // reach the cast.
  return static_cast<std::int64_t>(t);
}

json::Object AdvisorLink::send(std::string_view route, const json::Object& envelope) const {
  return sender_(path_of(route), envelope);
}

// Holds session_guard_ only for the pointer copy, so a reader never waits for an exchange that
// holds lock_.
std::shared_ptr<const Session> AdvisorLink::session() const {
  std::lock_guard guard(session_guard_);
  return session_;
}

// Both callers already hold lock_, so taking session_guard_ here keeps the lock order: the
// client's lock first, then the session guard.
void AdvisorLink::publish(std::shared_ptr<const Session> session) {
  std::shared_ptr<const Session> old;
  {
    std::lock_guard guard(session_guard_);
    old = std::exchange(session_, std::move(session));
  }
  // The old snapshot, if last, is released outside the guard.
}

// After this, a permit for any earlier recommendation throws premium_recommendation_required, and
// recommend throws premium_session_required until a new session is opened.
void AdvisorLink::clear() {
  std::lock_guard guard(lock_);
  publish(nullptr);
  quotes_.clear();
}

std::size_t AdvisorLink::quote_count() const {
  std::lock_guard guard(lock_);
  return quotes_.size();
}

// The signature is checked first, so no member of a wrongly signed reply is examined. After that,
// each header value is pinned and each expected member is compared by value.
const json::Object& AdvisorLink::verify(const json::Object& value, DocumentType type, std::string_view request_id,
                                        const json::Object& expected) const {
  trust_link::verify_server_signature(value, keyring_,
                                      trust_link::DocumentExpectation{std::string(type_name(type)), installation_id_});
  // The exact member set is checked before the at() calls below, so none of them can look up a
  // missing member.
  if (!exact_member_set(value, type)) fail();
  const std::int64_t now_s = now();

  const json::Value& schema = value.at("schema_version");
  // Only the integer 1 passes, compared by its digits.
  if (!schema.is_integer() || schema.integer_digits() != "1") fail();
  if (!is_text(value.find("issuer"), trust_settings::PUBLIC_BASE_URL)) fail();
  if (!is_text(value.find("audience"), AUDIENCE)) fail();
  if (!is_text(value.find("product_id"), trust_settings::PRODUCT_ID)) fail();
  if (!is_text(value.find("request_id"), request_id)) fail();
  if (!is_text(value.find("installation_id"), installation_id_)) fail();
  // Value equality compares kinds too: an integer never equals a boolean.
  for (const auto& [name, want] : expected) {
    if (value.at(name) != want) fail();
  }
  for (std::string_view name : {"issued_at", "not_before", "expires_at"}) {
    if (!is_int(value.at(name), 0)) fail();
  }
  const std::int64_t issued_at = int_member(value, "issued_at");
  const std::int64_t not_before = int_member(value, "not_before");
  const std::int64_t expires_at = int_member(value, "expires_at");
  // Worked example with now = 1000: issued_at = not_before = 1003 and expires_at = 1060 passes for
  // a challenge (3 s ahead is within 5; the lifetime of 57 is within 60). issued_at 1006 fails the
  // clock allowance, and expires_at 1064 exceeds the 60 s limit.
  if (issued_at != not_before) fail();
  if (issued_at > now_s + 5) fail();
  // The same 5 s for a server clock ahead of ours: with issued_at equal to
  // not_before, "not_before <= now" would leave the allowance no room.
  if (not_before > now_s + 5) fail();
  // A reply already expired by our clock is refused even when its lifetime is within bounds.
  if (expires_at <= now_s) fail();
  if (expires_at - issued_at <= 0) fail();
  if (expires_at - issued_at > max_ttl(type)) fail();

  switch (type) {
    case DocumentType::session:
      if (!match(Pattern::token, value.at("session_id"))) fail();
      break;
    case DocumentType::challenge:
      if (!match(Pattern::token, value.at("challenge_id")) || !match(Pattern::token, value.at("challenge_nonce"))) {
        fail();
      }
      break;
    case DocumentType::recommendation:
      check_recommendation_rules(value);
      break;
    case DocumentType::execution_permit: {
      const json::Value& uses = value.at("uses");
      // The permit must allow exactly one use, given as the integer 1.
      if (!uses.is_integer() || uses.integer_digits() != "1") fail();
      break;
    }
  }
  return value;
}

// Signs an empty session request, and the reply must echo the request id that signing put into the
// envelope. The new snapshot is published only after every check passes, so a refused reply leaves
// the held session unchanged.
std::shared_ptr<const Session> AdvisorLink::open_session() {
  std::lock_guard guard(lock_);
  trust_link::SignOptions options;
  options.issued_at = now();
  const json::Object envelope = identity_->sign("session", json::Object{}, options);
  const json::Object reply = send(SESSION_ROUTE, envelope);
  const json::Object& document =
      verify(reply, DocumentType::session, envelope.at("request_id").as_string(), json::Object{});

  auto session = std::make_shared<Session>();
  session->document = document;
  session->session_id = document.at("session_id").as_string();
  session->issued_at = int_member(document, "issued_at");
  session->expires_at = int_member(document, "expires_at");
  std::shared_ptr<const Session> published = std::move(session);
  publish(published);
  return published;
}

std::shared_ptr<const Session> AdvisorLink::ensure_session() {
  std::lock_guard guard(lock_);
  std::shared_ptr<const Session> held = session();
  // Example: with a margin of 150, a session expiring 200 s from now is reused, while one expiring
  // in 150 s or less is replaced.
  if (held && held->expires_at - now() > SESSION_REUSE_MARGIN) return held;
  return open_session();
}

json::Object AdvisorLink::recommend(std::string_view rig_id, const json::Value& context, const json::Value& policy,
                                    std::int64_t observed_at) {
  std::lock_guard guard(lock_);
  const std::shared_ptr<const Session> session = this->session();
  // recommend never opens a session itself, so ensure_session or open_session must come first. A
  // session whose expiry has been reached counts as absent.
  if (!session || session->expires_at <= now()) throw TrustLinkError("premium_session_required");

  // The digests are taken over these normalised forms, and the same forms are sent as
  // canonical_context and policy.
  const json::Object context_n = normalize_context(context);
  const json::Object policy_n = normalize_policy(policy);
  {
    bool listed = false;
    // The rig must match the rig pattern and appear among the context's own listing ids. The
    // observation time must be non-negative and at most 5 s ahead of our clock, the same allowance
    // verify gives the server.
    if (match(Pattern::rig, rig_id)) {
      for (const json::Value& id : context_n.at("own_listing_ids").as_array()) {
        if (id.as_string() == rig_id) listed = true;
      }
    }
    if (!listed || observed_at < 0 || observed_at > now() + 5) throw TrustLinkError("premium_context_invalid");
  }

  // The context digest covers the normalised context together with the policy digest, so a changed
  // policy also changes the context digest.
  const std::string policy_digest = digest_value(policy_n);
  json::Object digest_input;
  digest_input.append_unchecked("context", json::Value(context_n));
  digest_input.append_unchecked("policy_digest", json::Value(policy_digest));
  const std::string context_digest = digest_value(digest_input);
  const std::string rig_ident = rig_identity(rig_id);
  // One random request id serves both the challenge and the recommendation, and verify checks that
  // each reply echoes it.
  const std::string request_id = trust_link::b64url(core::crypto::random_bytes(24));
  const json::Value session_id(session->session_id);

  // Challenge.
  json::Object challenge_fields;
  challenge_fields.append_unchecked("session_id", session_id);
  challenge_fields.append_unchecked("rig_id", json::Value(rig_id));
  challenge_fields.append_unchecked("context_digest", json::Value(context_digest));
  challenge_fields.append_unchecked("policy_digest", json::Value(policy_digest));
  trust_link::SignOptions options;
  options.request_id = request_id;
  options.issued_at = now();
  const json::Object challenge_reply = send(CHALLENGE_ROUTE, identity_->sign("challenge", challenge_fields, options));
  json::Object challenge_expected;
  challenge_expected.append_unchecked("session_id", session_id);
  challenge_expected.append_unchecked("rig_identity", json::Value(rig_ident));
  challenge_expected.append_unchecked("context_digest", json::Value(context_digest));
  challenge_expected.append_unchecked("policy_digest", json::Value(policy_digest));
  // The challenge must name this session, the rig identity derived from rig_id and both digests.
  // Its id and nonce are then sent back with the recommendation.
  const json::Object& challenge = verify(challenge_reply, DocumentType::challenge, request_id, challenge_expected);

  // Recommendation, under the same request id.
  json::Object fields;
  fields.append_unchecked("session_id", session_id);
  fields.append_unchecked("rig_id", json::Value(rig_id));
  fields.append_unchecked("challenge_id", challenge.at("challenge_id"));
  fields.append_unchecked("challenge_nonce", challenge.at("challenge_nonce"));
  fields.append_unchecked("context_digest", json::Value(context_digest));
  fields.append_unchecked("policy_digest", json::Value(policy_digest));
  fields.append_unchecked("local_context_observed_at", json::Value(static_cast<long long>(observed_at)));
  fields.append_unchecked("canonical_context", json::Value(context_n));
  fields.append_unchecked("policy", json::Value(policy_n));
  options.issued_at = now();
  const json::Object reply = send(RECOMMENDATION_ROUTE, identity_->sign("recommendation", fields, options));
  json::Object expected;
  expected.append_unchecked("session_id", session_id);
  expected.append_unchecked("rig_identity", json::Value(rig_ident));
  expected.append_unchecked("challenge_id", challenge.at("challenge_id"));
  expected.append_unchecked("context_digest", json::Value(context_digest));
  expected.append_unchecked("policy_digest", json::Value(policy_digest));
  // The reply must repeat the context's algorithm, catalog revision, currency and price unit, so a
  // recommendation for another catalogue or currency is refused.
  for (std::string_view name : {"algorithm", "catalog_revision", "currency", "price_unit"}) {
    expected.append_unchecked(std::string(name), context_n.at(name));
  }
  const json::Object& recommendation = verify(reply, DocumentType::recommendation, request_id, expected);
  // A recommendation may not outlive the session it was issued under.
  if (int_member(recommendation, "expires_at") > session->expires_at) fail();

  // At MAX_QUOTES (128) entries the whole cache is dropped rather than one entry evicted, so every
  // earlier recommendation id loses its permit.
  if (quotes_.size() >= MAX_QUOTES) quotes_.clear();
  Quote quote{recommendation, std::string(rig_id), observed_at, context_n, policy_n};
  // A repeated recommendation id replaces the earlier entry.
  quotes_.insert_or_assign(recommendation.at("recommendation_id").as_string(), std::move(quote));
  return recommendation;
}

Permit AdvisorLink::permit(std::string_view recommendation_id, std::string_view execution_id,
                           std::int64_t observed_at) {
  std::lock_guard guard(lock_);
  const auto found = quotes_.find(recommendation_id);
  const std::shared_ptr<const Session> session = this->session();
  // An unknown or already used recommendation id, a missing session or a malformed execution id is
  // refused before any request is made.
  if (found == quotes_.end() || !session || !match(Pattern::token, execution_id)) {
    throw TrustLinkError("premium_recommendation_required");
  }
  // Copies: the lock is re-entrant, so the sender may clear() or recommend()
  // on this thread and change the cache during the exchange.
  const std::string rig_id = found->second.rig_id;
  const json::Object result = found->second.result;
  const std::string recommendation(recommendation_id);
  const std::string execution(execution_id);
  // Each failure below is reported as an expired recommendation, including a decision other than
  // "price".
  const auto expired = [] { throw TrustLinkError("premium_recommendation_expired"); };
  if (!is_text(result.find("decision"), "price")) expired();
  if (int_member(result, "expires_at") <= now()) expired();
  if (session->expires_at <= now()) expired();
  if (observed_at < 0) expired();
  if (observed_at > now() + 5) expired();

  // The exact price item is built from the cached recommendation, and its digest ties the permit
  // to that item.
  json::Object item = provider_price_payload(json::Value(rig_id), result.at("candidate_price"), result.at("currency"),
                                             result.at("price_unit"));
  const std::string payload_digest = digest_value(item);
  const json::Value session_id(session->session_id);

  json::Object fields;
  fields.append_unchecked("session_id", session_id);
  fields.append_unchecked("rig_id", json::Value(rig_id));
  fields.append_unchecked("recommendation_id", json::Value(recommendation));
  fields.append_unchecked("execution_id", json::Value(execution));
  fields.append_unchecked("context_digest", result.at("context_digest"));
  fields.append_unchecked("policy_digest", result.at("policy_digest"));
  fields.append_unchecked("provider_payload_digest", json::Value(payload_digest));
  fields.append_unchecked("local_context_observed_at", json::Value(static_cast<long long>(observed_at)));
  fields.append_unchecked("candidate_price", result.at("candidate_price"));
  fields.append_unchecked("currency", result.at("currency"));
  fields.append_unchecked("price_unit", result.at("price_unit"));
  trust_link::SignOptions options;
  options.issued_at = now();
  const json::Object envelope = identity_->sign("execution_permit", fields, options);
  const json::Object reply = send(PERMIT_ROUTE, envelope);

  // The server must repeat the cached recommendation's digests, price, currency and unit, plus the
  // execution id and the payload digest computed here, so a permit for any other item is refused.
  json::Object expected;
  expected.append_unchecked("session_id", session_id);
  expected.append_unchecked("rig_identity", json::Value(rig_identity(rig_id)));
  expected.append_unchecked("recommendation_id", json::Value(recommendation));
  expected.append_unchecked("execution_id", json::Value(execution));
  expected.append_unchecked("context_digest", result.at("context_digest"));
  expected.append_unchecked("policy_digest", result.at("policy_digest"));
  expected.append_unchecked("provider_payload_digest", json::Value(payload_digest));
  for (std::string_view name : {"candidate_price", "currency", "price_unit"}) {
    expected.append_unchecked(std::string(name), result.at(name));
  }
  expected.append_unchecked("uses", json::Value(1));
  const json::Object& document =
      verify(reply, DocumentType::execution_permit, envelope.at("request_id").as_string(), expected);
  const std::int64_t permit_expires = int_member(document, "expires_at");
  // The permit may outlive neither its recommendation nor the session.
  if (permit_expires > int_member(result, "expires_at") || permit_expires > session->expires_at) fail();

  Permit out{document, std::move(item)};
  // One use: the entry is found again, since the exchange may have changed the cache.
  quotes_.erase(recommendation);
  return out;
}

}  // namespace advisor_link
