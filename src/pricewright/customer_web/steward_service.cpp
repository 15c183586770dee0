/*
 * Adapts steward_core::CustomerOptimizerService to the DashboardService interface. StewardService
 * holds a shared pointer to the optimizer service, and each override passes its arguments to the
 * optimizer member of the same name. Only two overrides do more: shutdown converts its result
 * type, and apply supplies a fixed third argument. The class sits in an anonymous namespace, so
 * steward_service, which wraps an existing service, and steward_service_factory, which builds one
 * per root path, are the only ways to get an instance.
 */
#include "pricewright/customer_web/steward_service.hpp"

#include <stdexcept>
#include <utility>

namespace customer_web {

namespace {

// final, with every interface operation overridden, so a dashboard call always reaches exactly one
// optimizer member.
class StewardService final : public DashboardService {
 public:
  explicit StewardService(std::shared_ptr<steward_core::CustomerOptimizerService> service);

  void ensure_running() override;
  void begin_shutdown() override;
  ShutdownResult shutdown(double timeout) override;
  core::json::Object view() override;
  void save_credentials(const std::string& api_key, const std::string& api_secret) override;
  core::json::Value refresh() override;
  core::json::Value save_ui_preferences(const std::string& layout, const std::string& density) override;
  core::json::Value save_policy(const std::string& rig_id, const core::json::Value& policy,
                                std::int64_t expected_revision, bool confirm_automation) override;
  core::json::Value preview(const std::string& rig_id, const std::string& currency) override;
  core::json::Value apply(const std::string& preview_token, bool explicit_confirmation) override;
  core::json::Value market(const std::string& rig_id, const std::string& currency) override;
  core::json::Value rentals(bool history) override;
  core::json::Value history() override;
  core::json::Value start_automation() override;
  core::json::Value stop() override;
  core::json::Value local_device_action(const std::string& action, const core::json::Object& payload) override;
  core::json::Value alert_action(const std::string& action, const core::json::Object& data) override;

 private:
  // Never null after construction, since the constructor throws first.
  std::shared_ptr<steward_core::CustomerOptimizerService> service_;
};

StewardService::StewardService(std::shared_ptr<steward_core::CustomerOptimizerService> service)
    : service_(std::move(service)) {
  // Checking once here lets every forwarding method below dereference service_ without its own
  // check.
  if (!service_) throw std::invalid_argument("StewardService needs a service");
}

void StewardService::ensure_running() { service_->ensure_running(); }
void StewardService::begin_shutdown() { service_->begin_shutdown(); }

ShutdownResult StewardService::shutdown(double timeout) {
  // The optimizer's result is copied field by field, paused then drained, into the dashboard's own
  // ShutdownResult, so the optimizer's type never appears in the dashboard interface.
  const steward_core::ShutdownResult r = service_->shutdown(timeout);
  return {r.paused, r.drained};
}

core::json::Object StewardService::view() { return service_->view(); }

void StewardService::save_credentials(const std::string& api_key, const std::string& api_secret) {
  service_->save_credentials(api_key, api_secret);
}

core::json::Value StewardService::refresh() { return service_->refresh(); }

core::json::Value StewardService::save_ui_preferences(const std::string& layout, const std::string& density) {
  return service_->save_ui_preferences(layout, density);
}

core::json::Value StewardService::save_policy(const std::string& rig_id, const core::json::Value& policy,
                                              std::int64_t expected_revision, bool confirm_automation) {
  return service_->save_policy(rig_id, policy, expected_revision, confirm_automation);
}

core::json::Value StewardService::preview(const std::string& rig_id, const std::string& currency) {
  return service_->preview(rig_id, currency);
}

core::json::Value StewardService::apply(const std::string& preview_token, bool explicit_confirmation) {
  // The third argument is always false; of the values passed, only preview_token and
  // explicit_confirmation come from the request.
  return service_->apply(preview_token, explicit_confirmation, false);
}

core::json::Value StewardService::market(const std::string& rig_id, const std::string& currency) {
  return service_->market(rig_id, currency);
}

core::json::Value StewardService::rentals(bool history) { return service_->rentals(history); }
core::json::Value StewardService::history() { return service_->history(); }
core::json::Value StewardService::start_automation() { return service_->start_automation(); }
core::json::Value StewardService::stop() { return service_->stop(); }

core::json::Value StewardService::local_device_action(const std::string& action, const core::json::Object& payload) {
  return service_->local_device_action(action, payload);
}

core::json::Value StewardService::alert_action(const std::string& action, const core::json::Object& data) {
  return service_->alert_action(action, data);
}

}  // namespace

std::shared_ptr<DashboardService> steward_service(std::shared_ptr<steward_core::CustomerOptimizerService> service) {
  // A null service throws std::invalid_argument from the constructor here, before any shared
  // pointer is handed out.
  return std::make_shared<StewardService>(std::move(service));
}

ServiceFactory steward_service_factory(const steward_core::ServiceOptions& options) {
  // options is captured by value, so the factory stays usable after the caller's options object is
  // gone. Each call creates a new optimizer service for the given root and wraps it; a null result
  // from create throws in the constructor.
  return [options](const std::filesystem::path& root) {
    return steward_service(steward_core::CustomerOptimizerService::create(root, options));
  };
}

}  // namespace customer_web
