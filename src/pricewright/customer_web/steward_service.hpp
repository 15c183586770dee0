#pragma once
// The customer optimizer service (steward_core) as the dashboard sees it:
// each dashboard operation forwards to the service's own (a manual apply:
// the owner's confirmation, never the automatic flag).
//
// Threads: as the service (every call may run on many threads at once).
// Lifetimes: shares the service; the service's profile lock stays held
// until the process ends.
// Throws: what the service throws; std::invalid_argument for a null service.
#include <memory>

#include "pricewright/customer_web/dashboard_service.hpp"
#include "pricewright/steward_core.hpp"

namespace customer_web {

// The dashboard's view of `service`.
std::shared_ptr<DashboardService> steward_service(std::shared_ptr<steward_core::CustomerOptimizerService> service);

// Builds the real service on the root with these options.
ServiceFactory steward_service_factory(const steward_core::ServiceOptions& options = {});

}  // namespace customer_web
