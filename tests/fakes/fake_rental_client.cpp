/*
 * Builds marketplace-shaped rental entries and pages, and a client subclass whose request records
 * each call and answers from in-memory listings instead of the network. request tries the test's
 * override first and otherwise slices the active or history list by the body's start and limit.
 */
#include "fakes/fake_rental_client.hpp"

#include <algorithm>

namespace fakes {

using core::json::Array;
using core::json::Object;
using core::json::Value;

Value rental(const std::string& id, const std::string& rig, std::optional<Value> ended) {
  Object entry{{"id", Value(id)}, {"rig", Value(Object{{"id", Value(rig)}})}};
  if (ended) entry.set("ended", *ended);
  return Value(std::move(entry));
}

Object rental_page_payload(const std::vector<Value>& entries, long long start, long long limit) {
  Array page;
  const auto size = static_cast<long long>(entries.size());
  // Clamped to the list: 5 entries with start 3 and limit 100 give entries 3 and 4, returned 2,
  // total 5; a start past the end gives an empty page.
  for (long long i = start; i < std::min(size, start + limit); ++i)
    page.push_back(entries[static_cast<std::size_t>(i)]);
  const auto returned = static_cast<long long>(page.size());
  return Object{{"total", Value(size)},
                {"returned", Value(returned)},
                {"start", Value(start)},
                {"limit", Value(limit)},
                {"rentals", Value(std::move(page))}};
}

FakeRentalClient::FakeRentalClient(std::shared_ptr<Listings> listings)
    : api::MrrApiClient(
          secrets::Credentials("ABCDEFGHIJKLMNOP1234", "secretsecretsecret!~"), [] { return 1; }, api::ClientOptions{}),
      listings_(std::move(listings)) {}

std::unique_ptr<FakeRentalClient> FakeRentalClient::make(Listings listings) {
  return std::make_unique<FakeRentalClient>(std::make_shared<Listings>(std::move(listings)));
}

api::ApiResponse FakeRentalClient::request(const std::string& method, const std::string& endpoint,
                                           const std::optional<Object>& params) {
  const Object body = params.value_or(Object{});
  Override answer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({method, endpoint, body});
    // The override is copied under the lock and run outside it; the request is recorded first, so
    // one that throws still shows in requests().
    answer = override_;
  }
  api::ApiResponse response;
  response.endpoint = endpoint;
  response.method = method;
  response.status = 200;
  if (answer) {
    if (auto payload = answer(body)) {
      response.payload = std::move(*payload);
      return response;
    }
  }
  // Only a boolean true selects history; a missing, non-boolean or false value serves the active
  // list.
  const bool history = body.find("history") != nullptr && body.at("history").is_bool() && body.at("history").as_bool();
  // When start or limit give no integer, 0 and 100 are used.
  const long long start = body.at("start").as_int64().value_or(0);
  const long long limit = body.at("limit").as_int64().value_or(100);
  response.payload = Value(rental_page_payload(history ? listings_->history : listings_->active, start, limit));
  return response;
}

void FakeRentalClient::set_override(Override answer) {
  std::lock_guard lock(mutex_);
  override_ = std::move(answer);
}

std::vector<RecordedRead> FakeRentalClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace fakes
