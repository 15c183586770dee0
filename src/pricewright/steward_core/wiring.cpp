/*
 * Fills in the default collaborators the service needs when the caller supplied none. These are an
 * alert hub and a local-miner component, each behind the service's port interface, plus the test
 * for and the throw of local-miner errors. The adapters only translate: JSON arguments become
 * plain texts, hooks become component options, and each call is forwarded unchanged.
 */
#define PW_STEWARD_CORE_INTERNAL
#include "pricewright/local_miners.hpp"
#include "pricewright/notice_hub.hpp"
#include "pricewright/steward_core/internal.hpp"

namespace steward_core {

namespace {

using core::json::Value;

// A text field of a device action, the empty text when it is missing or not
// a text: the component refuses it with its own code.
std::string text_of(const Value& value) { return value.is_string() ? value.as_string() : std::string(); }

// The profile's local-miner component behind the service's port.
class ConnectionsPort final : public LocalMinerPort {
 public:
  // The component is built from the hooks' root and options at construction, and the port owns it
  // for its whole life.
  explicit ConnectionsPort(const LocalMinerHooks& hooks) : connections_(hooks.root, options_of(hooks)) {}

  void enable_monitor(std::function<ListingIds()> provider) override {
    connections_.enable_monitor(std::move(provider));
  }
  core::json::Object view(const ListingIds& known_ids) override { return connections_.view(known_ids); }
  Value inspect(const Value& kind, const Value& address, bool consent) override {
    return connections_.inspect(text_of(kind), text_of(address), consent);
  }
  Value discover(const Value& kind, const Value& cidr, bool consent) override {
    return connections_.discover(text_of(kind), text_of(cidr), consent);
  }
  Value pair(const Value& token, const Value& rig_id, const ListingIds& known_ids, bool confirm) override {
    return connections_.pair(text_of(token), text_of(rig_id), known_ids, confirm);
  }
  Value refresh(const Value& identity, const ListingIds& known_ids) override {
    return connections_.refresh(text_of(identity), known_ids);
  }
  Value unpair(const Value& identity, const ListingIds& known_ids, bool confirm) override {
    return connections_.unpair(text_of(identity), known_ids, confirm);
  }
  void begin_shutdown() override { connections_.begin_shutdown(); }
  bool shutdown(double timeout) override { return connections_.shutdown(timeout); }

 private:
  static local_miners::LocalMinerOptions options_of(const LocalMinerHooks& hooks) {
    local_miners::LocalMinerOptions options;
    options.clock = hooks.clock;
    options.admission = hooks.admission;
    const auto guard = hooks.listing_guard;
    // The shared_ptr<ScopeGuard> takes ownership of what the guard hook returns. Converting it to
    // shared_ptr<void> keeps the ScopeGuard deleter, so the guard is released when the component's
    // last holder drops it.
    options.listing_guard = [guard](const std::string& rig_id) -> std::shared_ptr<void> {
      return std::shared_ptr<ScopeGuard>(guard(rig_id));
    };
    return options;
  }

  local_miners::LocalMinerConnections connections_;
};

// The hub's options from the service's hooks; the rest keep their defaults.
notice_hub::HubOptions hub_options(const AlertHubHooks& hooks) {
  notice_hub::HubOptions options;
  options.snapshot = hooks.snapshot;
  options.client_factory = hooks.client_factory;
  options.clock = hooks.clock;
  return options;
}

// The profile's alert hub behind the service's port.
class HubPort final : public AlertHubPort {
 public:
  // The hub is created once through NoticeHub::create and shared, and the port forwards each call
  // to it.
  explicit HubPort(const AlertHubHooks& hooks)
      : hub_(notice_hub::NoticeHub::create(hooks.root, hooks.identity, hub_options(hooks))) {}
  ~HubPort() override = default;

  void signal_floor(const std::string& rig_id, const std::string& reason) override {
    hub_->signal_floor(rig_id, reason);
  }
  Value view() override { return hub_->view(); }
  Value action(const std::string& action, const core::json::Object& data) override {
    return hub_->action(action, data);
  }
  void begin_shutdown() override { hub_->begin_shutdown(); }
  bool shutdown(double timeout) override { return hub_->shutdown(timeout); }

 private:
  std::shared_ptr<notice_hub::NoticeHub> hub_;
};

}  // namespace

// Each slot is filled only when empty, so a caller-supplied factory or handler is kept. A second
// call changes nothing.
void wire_collaborators(Collaborators& collaborators) {
  if (!collaborators.alert_hub) {
    collaborators.alert_hub = [](const AlertHubHooks& hooks) -> std::shared_ptr<AlertHubPort> {
      return std::make_shared<HubPort>(hooks);
    };
  }
  if (!collaborators.local_miners) {
    collaborators.local_miners = [](const LocalMinerHooks& hooks) -> std::shared_ptr<LocalMinerPort> {
      return std::make_shared<ConnectionsPort>(hooks);
    };
  }
  if (!collaborators.is_local_miner_error) {
    collaborators.is_local_miner_error = [](const std::exception& e) {
      // Recognised by dynamic type, so subclasses of LocalMinerError count too.
      return dynamic_cast<const local_miners::LocalMinerError*>(&e) != nullptr;
    };
  }
  if (!collaborators.raise_local_miner_error) {
    // Always throws; the lambda never returns.
    collaborators.raise_local_miner_error = [](const std::string& code) { throw local_miners::LocalMinerError(code); };
  }
}

}  // namespace steward_core
