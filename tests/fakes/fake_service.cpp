/*
 * Stands in for the customer web service: each operation method packs its arguments into a JSON
 * object and goes through call, which records the call and then applies whatever the test scripted
 * for that operation name. answer sets the result, fail sets a function run before returning, and
 * hold makes the call set one event and block on another. ensure_running, begin_shutdown and
 * shutdown share a shutting_down flag, so once either shutdown path ran, ensure_running throws.
 * All state sits behind one mutex that is not held while a hold waits or a failure runs.
 */
#include "fakes/fake_service.hpp"

#include "core/errors.hpp"

namespace fakes {

using core::json::Object;
using core::json::Value;

FakeService::FakeService() = default;

void FakeService::answer(const std::string& operation, Value result) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[operation] = std::move(result);
}

void FakeService::fail(const std::string& operation, std::function<void()> thrower) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[operation] = std::move(thrower);
}

void FakeService::hold(const std::string& operation, std::shared_ptr<core::threads::Event> entered,
                       std::shared_ptr<core::threads::Event> release) {
  std::lock_guard<std::mutex> lock(mutex_);
  holds_[operation] = {std::move(entered), std::move(release)};
}

void FakeService::shutdown_result(customer_web::ShutdownResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  shutdown_result_ = result;
}

std::vector<FakeService::Call> FakeService::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<FakeService::Call> FakeService::operations() const {
  std::vector<Call> out;
  // ensure_running calls are dropped, leaving the operations a test drove.
  for (Call& c : calls()) {
    if (c.operation != "ensure_running") out.push_back(std::move(c));
  }
  return out;
}

bool FakeService::shutting_down() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutting_down_;
}

Value FakeService::call(const std::string& operation, Object arguments) {
  std::function<void()> failure;
  std::pair<std::shared_ptr<core::threads::Event>, std::shared_ptr<core::threads::Event>> held;
  // Without a scripted answer the result is {"operation": name}, which view treats as unscripted.
  Value result = Object{{"operation", operation}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({operation, std::move(arguments)});
    if (auto f = failures_.find(operation); f != failures_.end()) failure = f->second;
    if (auto a = answers_.find(operation); a != answers_.end()) result = a->second;
    if (auto h = holds_.find(operation); h != holds_.end()) held = h->second;
  }
  // Scripting was copied under the lock, so waiting here does not block other calls or scripting.
  if (held.first) {
    // entered is set before waiting on release, so a test can wait for the call to arrive, inspect
    // state, then release it; the hold stays registered for later calls too.
    held.first->set();
    held.second->wait();
  }
  // Runs after recording and any hold, so a failed call still appears in calls(); a thrower that
  // returns normally lets the result through.
  if (failure) failure();
  return result;
}

void FakeService::ensure_running() {
  call("ensure_running", {});
  // The ensure_running call is recorded even when it then throws.
  if (shutting_down()) throw core::CodedError("application_shutting_down");
}

void FakeService::begin_shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded directly instead of through call, so begin_shutdown cannot be answered, held or
  // failed.
  calls_.push_back({"begin_shutdown", {}});
  shutting_down_ = true;
}

customer_web::ShutdownResult FakeService::shutdown(double timeout) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the call, so ensure_running throws while a held shutdown waits.
    shutting_down_ = true;
  }
  call("shutdown", Object{{"timeout", timeout}});
  std::lock_guard<std::mutex> lock(mutex_);
  // Read after the call, so a shutdown_result set while the call was held is the one returned.
  return shutdown_result_;
}

Object FakeService::view() {
  Value v = call("view", {});
  // A result still holding the operation key, as the default does, becomes a fixed product and
  // version object; a non-object answer gives an empty object.
  if (v.is_object() && v.as_object().find("operation"))
    return Object{{"product", "Orbisk Vantrel"}, {"version", "0.1.0"}};
  return v.is_object() ? v.as_object() : Object{};
}

void FakeService::save_credentials(const std::string& api_key, const std::string& api_secret) {
  call("save_credentials", Object{{"api_key", api_key}, {"api_secret", api_secret}});
}

Value FakeService::refresh() { return call("refresh", {}); }

Value FakeService::save_ui_preferences(const std::string& layout, const std::string& density) {
  return call("save_ui_preferences", Object{{"layout", layout}, {"density", density}});
}

Value FakeService::save_policy(const std::string& rig_id, const Value& policy, std::int64_t expected_revision,
                               bool confirm_automation) {
  return call("save_policy", Object{{"rig_id", rig_id},
                                    {"policy", policy},
                                    {"expected_revision", static_cast<long long>(expected_revision)},
                                    {"confirm_automation", confirm_automation}});
}

Value FakeService::preview(const std::string& rig_id, const std::string& currency) {
  return call("preview", Object{{"rig_id", rig_id}, {"currency", currency}});
}

Value FakeService::apply(const std::string& preview_token, bool explicit_confirmation) {
  return call("apply", Object{{"preview_token", preview_token}, {"explicit_confirmation", explicit_confirmation}});
}

Value FakeService::market(const std::string& rig_id, const std::string& currency) {
  return call("market", Object{{"rig_id", rig_id}, {"currency", currency}});
}

Value FakeService::rentals(bool history) { return call("rentals", Object{{"history", history}}); }
Value FakeService::history() { return call("history", {}); }
Value FakeService::start_automation() { return call("start_automation", {}); }
Value FakeService::stop() { return call("stop", {}); }

Value FakeService::local_device_action(const std::string& action, const Object& payload) {
  return call("local_device_action", Object{{"action", action}, {"payload", payload}});
}

Value FakeService::alert_action(const std::string& action, const Object& data) {
  return call("alert_action", Object{{"action", action}, {"data", data}});
}

}  // namespace fakes
