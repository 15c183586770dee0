/*
 * Runs the price-change flow for one rig and currency. preview reads the marketplace, asks
 * premium_ for a recommendation, and keeps a pending preview under a random token. apply redeems
 * that token, re-reads the market, demands an unchanged context, obtains a permit, reserves an
 * intent in state_, and sends through the customer provider with before_send as the final gate.
 * reconcile later settles intents left open. Preview, apply and reconcile run under lock_, while
 * kept previews use previews_lock_, and an open intent blocks further previews and applies for its
 * rig.
 */
#define PW_STEWARD_CORE_INTERNAL
#include "core/crypto.hpp"
#include "pricewright/steward_core/floors.hpp"
#include "pricewright/steward_core/internal.hpp"
#include "pricewright/steward_core/readback.hpp"
#include "pricewright/steward_core/safety_veto.hpp"
#include "vantrel_customer/provider.hpp"

namespace steward_core {

using core::json::Object;
using core::json::Value;

// One consistent read of a listing and its market inputs, built by read_pricing and compared field
// by field between preview and apply.
struct CustomerOptimizerService::PricingRead {
  Object listing;
  // Ids of all own rigs, in the order exact_listing returns them.
  std::vector<std::string> observed_ids;
  Object record;  // the rig record of the listing
  Object pricing;
  core::Decimal btc_usd;
  AdvisorInputs advisor;
};

namespace {

// 24 secure random bytes, URL-safe base64 without padding: 32 characters.
std::string random_token() { return core::crypto::base64url_encode(core::crypto::random_bytes(24)); }

// Same keys with equal values, in any order.
bool same_record(const Object& a, const Object& b) {
  // With equal sizes, finding every key of a in b with an equal value also means b has no extra
  // keys.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (other == nullptr || !(*other == value)) return false;
  }
  return true;
}

std::int64_t int_member(const Object& record, std::string_view name) {
  const Value* value = record.find(name);
  // Only a JSON integer that as_int64 can hold counts. A missing member, a string "5" or a float
  // throws provider_amount_invalid.
  const std::optional<std::int64_t> out = value && value->is_integer() ? value->as_int64() : std::nullopt;
  if (!out) throw StewardCoreError("provider_amount_invalid");
  return *out;
}

bool floor_refusal(const StewardCoreError& e) {
  // The two refusal codes that make preview raise a floor alert.
  return e.code() == "configured_max_below_protected_floor" || e.code() == "local_cost_floor_veto";
}

}  // namespace

CustomerOptimizerService::PricingRead CustomerOptimizerService::read_pricing(api::MrrApiClient& market,
                                                                             const std::string& rig_id,
                                                                             const Object& setting,
                                                                             const std::string& currency,
                                                                             const Object* reference) {
  // The listing is read first, with its membership checks, and its rig record is built with the
  // current algorithm catalog. The pricing, the BTC/USD quote and the booking check follow, and
  // local_policy combines them into the advisor inputs.
  PricingRead read;
  auto [listing, observed] = exact_listing(market, rig_id);
  read.listing = std::move(listing);
  read.observed_ids = std::move(observed);
  const algorithms::Catalog catalog = algorithms::parse_algorithm_catalog(market.algorithm_catalog().payload);
  read.record = rig(Value(read.listing), &catalog);
  // Given a reference from the snapshot, a changed name or algorithm refuses. apply passes none
  // and compares context, policy and the listing digest with the preview instead.
  if (reference != nullptr &&
      (read.record.at("name") != reference->at("name") || read.record.at("algorithm") != reference->at("algorithm"))) {
    throw StewardCoreError("listing_identity_changed_refresh_required");
  }
  read.pricing = market.pricing();
  read.btc_usd = quote();
  const bool clear = bookings_clear(market, rig_id);
  // The situation carries the booking state, the last verified time for this currency, and the own
  // ids.
  const ListingSituation situation{clear, false, state_->last_verified_at(rig_id, currency), read.observed_ids};
  read.advisor = local_policy(Value(read.listing), read.record, setting, Value(read.pricing), read.btc_usd, situation);
  return read;
}

// ---- preview ----------------------------------------------------------------------------

core::json::Object CustomerOptimizerService::preview(const std::string& rig_id, const std::string& currency) {
  Object answer;
  try {
    answer = preview_locked(rig_id, currency);
  } catch (const StewardCoreError& e) {
    // The lock is already released here.
    if (floor_refusal(e)) alert_floor(rig_id);
    throw;
  }
  const Value& decision = answer.at("decision");
  // A non-price answer whose reason text contains "floor" also alerts. For example, decision
  // "hold" with reason "protected floor above market" calls alert_floor once.
  if (!(decision.is_string() && decision.as_string() == "price") &&
      core::json::text_form(answer.at("reason")).find("floor") != std::string::npos) {
    alert_floor(rig_id);
  }
  return answer;
}

core::json::Object CustomerOptimizerService::preview_locked(const std::string& rig_id, const std::string& currency) {
  ensure_running();
  internal::ServiceLock lock(lock_);
  // Re-checked once the lock is held, since shutdown may begin while waiting.
  ensure_running();
  const std::optional<Object> setting = state_->policy(rig_id, currency);
  const std::shared_ptr<const RigSnapshot> rigs = snapshot();
  const Object* reference = rigs->find(rig_id);
  // Needs both a saved policy for this currency and the rig in the current snapshot.
  if (!setting || reference == nullptr) throw StewardCoreError("rig_policy_required");
  // Any open intent for the rig blocks a new preview until reconcile settles it.
  if (!state_->unresolved(rig_id).empty()) throw StewardCoreError("unresolved_price_write");
  const ClientPtr market = client();
  const PricingRead read = read_pricing(*market, rig_id, *setting, currency, reference);
  const AdvisorInputs& advisor = read.advisor;

  premium_->ensure_session();
  const Object recommendation =
      premium_->recommend(rig_id, Value(advisor.context), Value(advisor.policy), clock_->wall_whole());
  const Value& decision = recommendation.at("decision");
  // A non-price decision returns a short answer with no token, so nothing can be applied from it.
  if (!(decision.is_string() && decision.as_string() == "price")) {
    Object out;
    out.set("decision", decision);
    out.set("reason", recommendation.at("reason"));
    out.set("rig_id", rig_id);
    out.set("currency", currency);
    out.set("market_coverage", recommendation.at("market_coverage"));
    return out;
  }
  const Value& candidate = recommendation.at("candidate_price");
  // The candidate is checked locally against context, policy, listing, quote and conversion rate
  // before it is kept.
  safe_candidate(candidate, advisor.context, advisor.policy, Value(read.listing), read.btc_usd,
                 fx(Value(read.pricing), currency), *setting);

  const std::string token = random_token();
  Object pending;
  pending.set("created_at", clock_->wall_whole());
  pending.set("recommendation_id", recommendation.at("recommendation_id"));
  pending.set("rig_id", rig_id);
  pending.set("currency", currency);
  pending.set("candidate", candidate);
  pending.set("context", advisor.context);
  pending.set("policy", advisor.policy);
  // Everything apply must find unchanged is kept here: context, policy, a digest of the raw
  // listing, and the policy revision.
  pending.set("record_hash", digest(Value(read.listing)));
  pending.set("setting_revision", setting->at("revision"));
  keep_preview(token, std::move(pending));

  const std::int64_t expires_at =
      std::min(clock_->wall_whole() + PREVIEW_SECONDS, int_member(recommendation, "expires_at"));
  Object out;
  out.set("decision", "price");
  out.set("preview_token", token);
  out.set("rig_id", rig_id);
  out.set("name", read.record.at("name"));
  out.set("algorithm", read.record.at("algorithm"));
  out.set("currency", currency);
  out.set("candidate_price", candidate);
  out.set("current_price", advisor.context.at("current_price"));
  out.set("protected_floor", advisor.policy.at("protected_floor"));
  const Value* premium_percent = setting->find("premium_percent");
  out.set("premium_percent", premium_percent ? *premium_percent : Value());
  out.set("expires_at", expires_at);
  out.set("market_coverage", recommendation.at("market_coverage"));
  out.set("reason", recommendation.at("reason"));
  return out;
}

// ---- before-send check ---------------------------------------------------------------------

void CustomerOptimizerService::before_send(const std::string& rig_id, const std::string& currency,
                                           const Object& preview, const Object& context, const Object& policy,
                                           const Value& exact, const Object& setting, const core::Decimal& btc_usd,
                                           const core::Decimal& conversion, bool automatic,
                                           std::int64_t permit_expires_at) const {
  ensure_running();
  // An automatic send is refused once stop_ is set; a manual send is not affected by stop_.
  if (automatic && stop_->is_set()) throw StewardCoreError("automatic_pricing_stopped");
  const std::optional<Object> fresh = state_->policy(rig_id, currency);
  const std::shared_ptr<const advisor_link::Session> session = premium_->session();
  // The policy must still equal, key for key, the one apply began with, and the premium session
  // must not have expired.
  if (!fresh || !same_record(*fresh, setting) || !session || session->expires_at <= clock_->wall_whole()) {
    throw StewardCoreError("local_authority_changed");
  }
  safe_candidate(preview.at("candidate"), context, policy, exact, btc_usd, conversion, setting);
  ensure_running();
  // Checked after safe_candidate: the permit must still be valid, and stop_ must still be clear
  // for an automatic send.
  if (permit_expires_at <= clock_->wall_whole() || (automatic && stop_->is_set())) {
    throw StewardCoreError("permit_expired_or_pricing_stopped");
  }
}

// ---- apply ----------------------------------------------------------------------------------

core::json::Object CustomerOptimizerService::apply(const std::string& preview_token, bool explicit_confirmation,
                                                   bool automatic) {
  ensure_running();
  internal::ServiceLock lock(lock_);
  ensure_running();
  const std::optional<Object> found = pending_preview(preview_token);
  // Age runs from created_at, and a missing or non-integer created_at counts as 0, which makes any
  // preview look expired. Example: a preview created at 1000 is accepted at 1000 + PREVIEW_SECONDS
  // and refused one second later.
  if (!found || clock_->wall_whole() - found->at("created_at").as_int64().value_or(0) > PREVIEW_SECONDS) {
    throw StewardCoreError("preview_expired");
  }
  const Object& pending = *found;
  const std::string rig_id = pending.at("rig_id").as_string();
  const std::string currency = pending.at("currency").as_string();
  const std::optional<Object> setting = state_->policy(rig_id, currency);
  // The policy revision must equal the preview's. An automatic apply also needs stop_ clear and
  // auto_enabled not falsy, and a manual apply needs explicit_confirmation.
  if (!setting || !(setting->at("revision") == pending.at("setting_revision")) ||
      (automatic && (stop_->is_set() || core::json::is_falsy(setting->at("auto_enabled")))) ||
      (!automatic && !explicit_confirmation)) {
    throw StewardCoreError("approval_required_or_changed");
  }
  if (!state_->unresolved(rig_id).empty()) throw StewardCoreError("unresolved_price_write");

  const ClientPtr reader = client();
  // No reference is passed; the comparisons below take the place of the identity check.
  const PricingRead read = read_pricing(*reader, rig_id, *setting, currency, nullptr);
  const Object& context = read.advisor.context;
  const Object& policy = read.advisor.policy;
  // Any change in context, policy or the raw listing since the preview refuses, so a
  // recommendation is applied only to the market it was made for.
  if (!same_record(context, pending.at("context").as_object()) ||
      !same_record(policy, pending.at("policy").as_object()) ||
      digest(Value(read.listing)) != pending.at("record_hash").as_string()) {
    throw StewardCoreError("provider_context_changed");
  }
  const std::shared_ptr<const advisor_link::Session> session = premium_->session();
  if (!session || session->expires_at <= clock_->wall_whole()) throw StewardCoreError("premium_session_expired");
  const Value& candidate = pending.at("candidate");
  safe_candidate(candidate, context, policy, Value(read.listing), read.btc_usd, fx(Value(read.pricing), currency),
                 *setting);

  // A fresh random id ties together the permit, the intent and the receipt.
  const std::string execution_id = random_token();
  const advisor_link::Permit permit =
      premium_->permit(pending.at("recommendation_id").as_string(), execution_id, clock_->wall_whole());
  const std::int64_t permit_expires_at = int_member(permit.document, "expires_at");
  // The permit must not be expired already, and its item must equal the provider payload built
  // from this rig, candidate, currency and price unit.
  if (permit_expires_at <= clock_->wall_whole() ||
      !same_record(permit.item, advisor_link::provider_price_payload(Value(rig_id), candidate, Value(currency),
                                                                     context.at("price_unit")))) {
    throw StewardCoreError("permit_or_payload_invalid");
  }
  customer_state::IntentReservation intent;
  intent.execution_id = execution_id;
  intent.rig_id = rig_id;
  intent.currency = currency;
  intent.item_digest = digest(Value(permit.item));
  intent.previous_price = context.at("current_price").as_string();
  intent.candidate_price = core::json::text_form(candidate);
  intent.context_digest = digest(Value(context));
  intent.permit_expires_at = permit_expires_at;
  // The intent is reserved before the token is forgotten, so if reserving throws, the preview is
  // still kept.
  state_->reserve_intent(intent);
  forget_preview(preview_token);

  // From here on the write may have reached the marketplace: every failure
  // leaves the intent uncertain, and nothing is sent again.
  core::Decimal price;
  try {
    const ClientPtr writer = client(true);
    // A writer that is not a CustomerProvider throws inside this try, so it too marks the intent
    // uncertain.
    auto* gateway = dynamic_cast<provider::CustomerProvider*>(writer.get());
    if (gateway == nullptr) throw StewardCoreError("customer_provider_required");
    const Value exact(read.listing);
    const Object& stored = *setting;
    const Object& pricing = read.pricing;
    const core::Decimal btc_usd = read.btc_usd;
    // before_send runs inside execute_exact as the last check before the payload goes out.
    gateway->execute_exact(Value(permit.item), [&] {
      before_send(rig_id, currency, pending, context, policy, exact, stored, btc_usd, fx(Value(pricing), currency),
                  automatic, permit_expires_at);
    });
    // The readback must be exactly one map row whose id is this rig.
    const core::json::Array back = rows(writer->rigs_by_id({Value(rig_id)}).payload);
    if (back.size() != 1 || !back.front().is_object() || member_text(back.front().as_object(), "id") != rig_id) {
      throw StewardCoreError("price_readback_missing");
    }
    price = native_price(back.front(), currency, read.record.at("price_unit").as_string());
    // The price read back in the listing's price unit must equal the candidate taken as a positive
    // decimal.
    if (price != amount(candidate, true)) throw StewardCoreError("price_readback_mismatch");
    state_->finish_intent(execution_id, "verified", "normalized_price_readback_verified");
  } catch (...) {
    // A failure of this finish leaves apply instead; the intent stays pending.
    state_->finish_intent(execution_id, "uncertain", "readback_or_send_uncertain");
    // The original exception is nested inside the no-retry error.
    std::throw_with_nested(StewardCoreError("price_write_uncertain_no_retry"));
  }
  Object receipt;
  receipt.set("status", "verified");
  receipt.set("rig_id", rig_id);
  receipt.set("currency", currency);
  receipt.set("price", plain(price));
  receipt.set("execution_id", execution_id);
  return receipt;
}

void CustomerOptimizerService::forget_preview(const std::string& token) {
  // previews_ is guarded by its own mutex, separate from lock_.
  core::MutexLock guard(previews_lock_);
  previews_.erase(token);
}

// ---- reconciliation ----------------------------------------------------------------------------

std::vector<customer_state::PriceIntent> CustomerOptimizerService::reconcile(const std::string& rig_id) {
  internal::ServiceLock lock(lock_);
  // Without open intents, the marketplace is not contacted.
  const std::vector<customer_state::PriceIntent> open = state_->unresolved(rig_id);
  if (open.empty()) return {};
  const ClientPtr market = client();
  // One listing read serves every open intent in this pass.
  const Value listing(exact_listing(*market, rig_id).first);
  for (const customer_state::PriceIntent& intent : open) {
    // A listing without a price unit ends the pass (readback_settles
    // throws); one that cannot show this intent's price skips it.
    bool settles = false;
    try {
      settles = readback_settles(listing, intent);
    } catch (const core::DecimalError&) {
      continue;  // a stored candidate that is no decimal text
    }
    // Only settled intents are finished; the rest stay open and are returned.
    if (settles) state_->finish_intent(intent.execution_id, "verified", "reconciled_exact_provider_readback");
  }
  return state_->unresolved(rig_id);
}

}  // namespace steward_core
