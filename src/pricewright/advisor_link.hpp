#pragma once
// The pricing advisor client: the records the service sends to the advisor
// (context, policy), their digests, the exact price item of one marketplace
// write, and the signed exchanges with the maker's advisor service (session,
// challenge, recommendation, one-use execution permit).//
// Concepts (one file each under pricewright/advisor_link/): records
// (patterns, code sets, context and policy normalisers, digests), price_item
// (the exact price item of one write), client (AdvisorLink and its documents).
#include "pricewright/advisor_link/client.hpp"
#include "pricewright/advisor_link/price_item.hpp"
#include "pricewright/advisor_link/records.hpp"
