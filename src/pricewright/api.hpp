#pragma once
// Client of the marketplace REST API v2: request signing, the per-key
// dispatch barrier that orders every request of one API key across threads
// and processes, the answer records, the endpoint methods, and the base
// client's own request path with its in-process request budget.
//
// The gateway (vantrel_customer/provider) derives from MrrApiClient, replaces
// request() and reuses everything else here.//
// Concepts (one file each under pricewright/api/): answers (ApiError, the
// answer record, limits), dispatch_barrier, signing, budget (the in-process
// request budget), client (MrrApiClient and its endpoint methods). Test
// seams are in pricewright/api/testing.hpp.
#include "pricewright/api/answers.hpp"
#include "pricewright/api/budget.hpp"
#include "pricewright/api/client.hpp"
#include "pricewright/api/dispatch_barrier.hpp"
#include "pricewright/api/signing.hpp"
