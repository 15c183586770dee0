// The validity rule of deliveries, over typed rows alone.
#include "pricewright/notice_backlog/validity.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using notice_backlog::DeliveryKind;
using notice_backlog::DeliveryRow;
using notice_backlog::DestinationRow;
using notice_backlog::RuleRow;

// delivery() builds every row with 3 and 5. Measured against kReady and kEnabled, a row is
// current, so only each case's own change decides the result.
constexpr DestinationRow kReady{.generation = 3, .consent = true, .confirmed = true, .canary = true};
constexpr RuleRow kEnabled{.enabled = true, .revision = 5};

DeliveryRow delivery(DeliveryKind kind) { return DeliveryRow{3, 5, static_cast<std::int64_t>(kind)}; }

TEST(DeliveryValidity, FanOutNeedsAnEnabledRuleAConfirmedDestinationAndItsCanary) {
  // Fan-out needs a rule that is present and enabled, plus a confirmed destination with its
  // canary. Each false line drops exactly one of these.
  EXPECT_TRUE(notice_backlog::fans_out_to(kReady, kEnabled));
  EXPECT_FALSE(notice_backlog::fans_out_to(kReady, std::nullopt));
  EXPECT_FALSE(notice_backlog::fans_out_to(kReady, RuleRow{.enabled = false, .revision = 5}));
  DestinationRow unconfirmed = kReady, no_canary = kReady;
  unconfirmed.confirmed = false;
  no_canary.canary = false;
  EXPECT_FALSE(notice_backlog::fans_out_to(unconfirmed, kEnabled));
  EXPECT_FALSE(notice_backlog::fans_out_to(no_canary, kEnabled));
}

TEST(DeliveryValidity, APendingDeliveryStaysValidOnlyWhileWhatItWasMadeForHolds) {
  struct Case {
    std::string name;
    DeliveryKind kind;
    bool event_stored;
    std::optional<DestinationRow> destination;
    std::optional<RuleRow> rule;
    bool valid;
  };
  const auto with = [](auto change) {
    DestinationRow d = kReady;
    change(d);
    return std::optional<DestinationRow>(d);
  };
  // Event deliveries need everything to hold: the stored event, a destination of the same
  // generation with consent, confirmation and canary, and an enabled rule of the same revision.
  // Test deliveries still need consent, the same generation and confirmation, but neither rule nor
  // canary. Verification deliveries hold even when unconfirmed and without a rule.
  const std::vector<Case> cases = {
      {"everything holds", DeliveryKind::event, true, kReady, kEnabled, true},
      {"event gone", DeliveryKind::event, false, kReady, kEnabled, false},
      {"destination gone", DeliveryKind::event, true, std::nullopt, kEnabled, false},
      {"consent withdrawn", DeliveryKind::test, true, with([](auto& d) { d.consent = false; }), kEnabled, false},
      {"destination replaced", DeliveryKind::test, true, with([](auto& d) { d.generation = 4; }), kEnabled, false},
      {"unconfirmed event", DeliveryKind::event, true, with([](auto& d) { d.confirmed = false; }), kEnabled, false},
      {"unconfirmed test", DeliveryKind::test, true, with([](auto& d) { d.confirmed = false; }), kEnabled, false},
      {"unconfirmed verification", DeliveryKind::verification, true, with([](auto& d) { d.confirmed = false; }),
       std::nullopt, true},
      {"test without rule or canary", DeliveryKind::test, true, with([](auto& d) { d.canary = false; }), std::nullopt,
       true},
      {"event without canary", DeliveryKind::event, true, with([](auto& d) { d.canary = false; }), kEnabled, false},
      {"event without rule", DeliveryKind::event, true, kReady, std::nullopt, false},
      {"rule disabled", DeliveryKind::event, true, kReady, RuleRow{.enabled = false, .revision = 5}, false},
      {"rule revised", DeliveryKind::event, true, kReady, RuleRow{.enabled = true, .revision = 6}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notice_backlog::delivery_valid(delivery(c.kind), c.event_stored, c.destination, c.rule), c.valid)
        << c.name;
  }
}

}  // namespace
