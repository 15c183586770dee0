#pragma once
// The marketplace gateway: the one road from this program to the marketplace.
//
//  - safe_json / NoRedirect: answers are decoded without loss or ambiguity
//    (exact decimals, no NaN, no repeated keys) and redirects are never
//    followed.
//  - ProviderBudget: the persistent per-profile, per-key request budget and
//    the account-wide nonce ledger shared by every process of the user.
//  - CustomerProvider: an MrrApiClient whose request() applies a fixed
//    endpoint allow-list, the budget and the ledger, a hardened HTTPS
//    transport and strict answer checks, plus execute_exact(), the only way a
//    write (one rig's price) leaves the process.
//
// Concepts (one file each under vantrel_customer/provider/): strict_answers,
// budget (the request budget and the nonce ledger), gateway (the customer
// provider and its transport).
#include "vantrel_customer/provider/budget.hpp"
#include "vantrel_customer/provider/gateway.hpp"
#include "vantrel_customer/provider/strict_answers.hpp"
