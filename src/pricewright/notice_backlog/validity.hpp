#pragma once
// Whether a delivery may go out, as a rule over typed rows of the queue's
// tables, free of storage: emit applies it when it fans an event out to the
// destinations, lease again before it hands a pending delivery to the
// worker, since consent, confirmation and rules may have changed between.
// Threads: pure functions; any thread.
#include <cstdint>
#include <optional>

namespace notice_backlog {

// What a delivery is for, as its is_test column says.
enum class DeliveryKind : std::int64_t { event = 0, test = 1, verification = 2 };

// A destination row; absent members (or of another kind) are nullopt or false.
struct DestinationRow {
  std::optional<std::int64_t> generation;
  bool consent = false;
  bool confirmed = false;
  bool canary = false;
};

// The rule row of (scope, event code, destination channel).
struct RuleRow {
  bool enabled = false;
  std::optional<std::int64_t> revision;
};

// A pending delivery row: what it was created against.
struct DeliveryRow {
  std::optional<std::int64_t> destination_generation;
  std::optional<std::int64_t> rule_revision;
  std::int64_t is_test = 0;  // a DeliveryKind value
};

// An event (not a test) fans out to a destination when the rule of its code
// and channel is enabled and the destination is confirmed and has passed its
// canary. Consent is not read here: emit only offers the destinations that
// consenting_destinations (intake.cpp) selects with consent=1.
bool fans_out_to(const DestinationRow& destination, const std::optional<RuleRow>& rule);

// A pending delivery is still valid when its event is stored and its
// destination still consents at the generation it was made for, and is
// confirmed (a verification needs no confirmation); an event's delivery
// also needs the canary and its rule still enabled at the same revision.
bool delivery_valid(const DeliveryRow& delivery, bool event_stored, const std::optional<DestinationRow>& destination,
                    const std::optional<RuleRow>& rule);

}  // namespace notice_backlog
