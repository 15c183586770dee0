#pragma once
// The signed road to the maker's product server: canonical JSON and the
// signature text form, the installation identity with its signed request
// envelope and its protected file, verification of server documents, and the
// guarded HTTPS transport.//
// Concepts (one file each under pricewright/trust_link/): canonical
// (canonical JSON, the signature text form, TrustLinkError), identity (the
// installation identity and its envelope), identity_store (its protected
// file), documents (server document verification), transport (the guarded
// HTTPS transport).
#include "pricewright/trust_link/canonical.hpp"
#include "pricewright/trust_link/documents.hpp"
#include "pricewright/trust_link/identity.hpp"
#include "pricewright/trust_link/identity_store.hpp"
#include "pricewright/trust_link/transport.hpp"
