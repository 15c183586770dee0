#pragma once
// A marketplace client that answers owner-rental reads from the test's own
// listings, in process: no network, no budget, no signing. It records every
// request (method, endpoint, body) and serves pages of the active and the
// history listing in the marketplace's page shape; a test may replace the
// answer of one request or raise from it.
//
//   fakes::FakeRentalClient::Listings listings;
//   listings.active = {fakes::rental("11", "7"), ...};
//   auto client = fakes::FakeRentalClient::make(listings);
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "pricewright/api.hpp"

namespace fakes {

// One marketplace rental entry {"id": id, "rig": {"id": rig}, "ended": ...};
// `ended` absent when not given.
core::json::Value rental(const std::string& id, const std::string& rig,
                         std::optional<core::json::Value> ended = std::nullopt);

// The page payload the marketplace would send for `entries` at `start`.
core::json::Object rental_page_payload(const std::vector<core::json::Value>& entries, long long start, long long limit);

struct RecordedRead {
  std::string method;
  std::string endpoint;
  core::json::Object body;
};

class FakeRentalClient : public api::MrrApiClient {
 public:
  struct Listings {
    std::vector<core::json::Value> active;
    std::vector<core::json::Value> history;
  };
  // Answer of one request from its body; empty: serve the listings.
  using Override = std::function<std::optional<core::json::Value>(const core::json::Object& body)>;

  explicit FakeRentalClient(std::shared_ptr<Listings> listings);
  static std::unique_ptr<FakeRentalClient> make(Listings listings);

  api::ApiResponse request(const std::string& method, const std::string& endpoint,
                           const std::optional<core::json::Object>& params) override;

  // Every request answered by `answer` first; an empty optional falls back to
  // the listings. The function may throw.
  void set_override(Override answer);
  std::vector<RecordedRead> requests() const;
  std::shared_ptr<Listings> listings() const { return listings_; }

 private:
  std::shared_ptr<Listings> listings_;
  Override override_;
  mutable std::mutex mutex_;
  std::vector<RecordedRead> requests_;
};

}  // namespace fakes
