/*
 * Builds marketplace clients from the stored credentials and saves new credentials. An injected
 * factory receives the credentials and a nonce callback bound to the profile store. Without a
 * factory, a provider client is built with a budget file in the profile folder, keyed by the API
 * key. That client gets an HTTPS transport only when a gateway origin was configured. Saving
 * credentials empties the rig list and catalogue, drops previews, clears the advisor state and
 * pauses every policy.
 */
#define PW_STEWARD_CORE_INTERNAL
#include "pricewright/steward_core/internal.hpp"
#include "vantrel_customer/provider.hpp"

namespace steward_core {

ClientPtr CustomerOptimizerService::client(bool writes) const {
  std::optional<secrets::Credentials> credentials;
  try {
    credentials.emplace(credential_store_->load());
  } catch (const secrets::SecretStoreError&) {
    // The store's own sentence is not passed on.
    throw StewardCoreError("mrr_credentials_required");
  }
  if (client_factory_) {
    // The nonce callback captures the store's shared pointer rather than this. A client that
    // outlives the service therefore still reaches a live store.
    const std::shared_ptr<customer_state::CustomerState> state = state_;
    return client_factory_(
        *credentials, [state] { return state->next_nonce(); }, writes);
  }
  provider::BudgetOptions budget_options;
  budget_options.clock = clock_;
  budget_options.legacy_paths = {state_->path()};
  auto budget = std::make_shared<const provider::ProviderBudget>(state_->root() / provider::BUDGET_FILE_NAME,
                                                                 credentials->api_key(), budget_options);
  provider::ProviderOptions options;
  options.clock = clock_;
  if (!gateway_origin_.empty()) options.transport = provider::https_transport(gateway_origin_, gateway_ca_file_);
  return std::make_unique<provider::CustomerProvider>(*credentials, std::move(budget), std::move(options));
}

ReadClientFactory CustomerOptimizerService::read_only_client_factory() const {
  const std::weak_ptr<const CustomerOptimizerService> weak = weak_from_this();
  // The service is held weakly. Once it is gone, each call refuses with
  // "application_shutting_down" instead of touching a destroyed object.
  return [weak]() -> ClientPtr {
    const auto self = weak.lock();
    if (!self) throw StewardCoreError("application_shutting_down");
    return self->client(false);
  };
}

bool CustomerOptimizerService::credentials_configured() const {
  try {
    credential_store_->load();
    return true;
  } catch (const secrets::SecretStoreError&) {
    return false;
  }
}

void CustomerOptimizerService::save_credentials(const std::string& api_key, const std::string& api_secret) {
  ensure_running();
  internal::ServiceLock lock(lock_);
  ensure_running();
  const secrets::Credentials validated = secrets::Credentials(api_key, api_secret).validate();
  credential_store_->save(validated);
  // The rig list and catalogue go; the refresh time stays.
  auto emptied = std::make_shared<RigSnapshot>();
  emptied->catalog_at = snapshot()->catalog_at;
  replace_snapshot(std::move(emptied));
  drop_previews();
  premium_->clear();
  state_->pause_all();
}

}  // namespace steward_core
