// The validity rule of deliveries over typed rows.
#include "pricewright/notice_backlog/validity.hpp"

namespace notice_backlog {

namespace {

// Int64 forms of the kinds, so they compare directly with the stored is_test integer.
constexpr auto kEvent = static_cast<std::int64_t>(DeliveryKind::event);
constexpr auto kVerification = static_cast<std::int64_t>(DeliveryKind::verification);

bool rule_enabled(const std::optional<RuleRow>& rule) { return rule && rule->enabled; }

}  // namespace

bool fans_out_to(const DestinationRow& destination, const std::optional<RuleRow>& rule) {
  return rule_enabled(rule) && destination.confirmed && destination.canary;
}

// The checks run from cheapest to most specific. A test delivery (1) to a consenting destination
// at its generation returns true once the confirmation check is passed, without reading the rule.
// A verification (2) is also accepted when the destination is unconfirmed.
bool delivery_valid(const DeliveryRow& delivery, bool event_stored, const std::optional<DestinationRow>& destination,
                    const std::optional<RuleRow>& rule) {
  if (!event_stored || !destination || !destination->consent) return false;
  if (destination->generation != delivery.destination_generation) return false;
  if (!destination->confirmed && delivery.is_test != kVerification) return false;
  if (delivery.is_test != kEvent) return true;
  // Both revisions are optionals, so they compare equal only when both hold the same number or
  // both are absent.
  return destination->canary && rule_enabled(rule) && rule->revision == delivery.rule_revision;
}

}  // namespace notice_backlog
