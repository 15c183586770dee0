#pragma once
// Custody of the owner's marketplace credentials: the record and its one
// validation rule, the data protection wrapper, the protected credential
// store, and the owner-selected custody file with the store selection.
// Nothing here ever puts the key, the secret or a file's content into an
// error message, an attached cause or a text form.
// Concepts (one file each under pricewright/secrets/): credentials (the
// record, its validation and SecretStoreError), protection (the data
// protection wrapper), stores (the protected and the custody credential
// files), location (the store selection).
#include "pricewright/secrets/credentials.hpp"
#include "pricewright/secrets/location.hpp"
#include "pricewright/secrets/protection.hpp"
#include "pricewright/secrets/stores.hpp"
