#pragma once
// The loopback dashboard: the service as the dashboard sees it, the HTTP
// server with its checks and answers, the POST routes, and the program's
// entry with the development loop. See each concept header.
#include "pricewright/customer_web/dashboard_service.hpp"
#include "pricewright/customer_web/entry.hpp"
#include "pricewright/customer_web/routes.hpp"
#include "pricewright/customer_web/server.hpp"
