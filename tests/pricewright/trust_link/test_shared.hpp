/*
 * Shared helpers and a fixture for the trust_link tests. code_of turns a thrown TrustLinkError
 * into its code. parse_object reads JSON text into an object with NaN and Infinity allowed.
 * ServerDocuments builds a challenge document, signs it with a per-run server key listed in its
 * keyring, and runs it through verify_server_signature.
 */
#pragma once
// What the trust_link tests share.
#include "pricewright/trust_link.hpp"
#include "pricewright/trust_link/testing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "fakes/https_server.hpp"
#include "platform/data_protection.hpp"
#include "pricewright/secrets.hpp"
#include "support/hex.hpp"
#include "support/refusal.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"
#include "support/vectors.hpp"

namespace trust_link_tests {

namespace fs = std::filesystem;
namespace json = core::json;
namespace crypto = core::crypto;
using trust_link::InstallationIdentity;
using trust_link::TrustLinkError;

// Runs `f` and returns the TrustLinkError code it raised ("" when none).
template <typename F>
inline std::string code_of(F&& f) {
  return support::bare_refusal_code<TrustLinkError>(std::forward<F>(f));
}

using support::unhex;

inline json::Object parse_object(std::string_view text) {
  json::ReadOptions options;
  options.allow_nonfinite = true;
  return json::parse(text, options).as_object();
}

class ServerDocuments : public ::testing::Test {
 protected:
  // A test-only server key, made per run.
  std::string server_seed = crypto::random_bytes(32);
  // Maps the one key id to the padded base64 of the public key derived from server_seed, so
  // documents signed by sign verify.
  trust_link::Keyring keyring = {
      {"vantrel-ed25519-v1", crypto::base64_encode(crypto::ed25519_public_from_seed(server_seed))}};
  std::string installation = std::string(64, 'a');
  trust_link::DocumentExpectation expected{"vantrel_challenge", installation};

  json::Object unsigned_document() const {
    json::Object doc;
    doc.set("typ", json::Value("vantrel_challenge"));
    doc.set("schema_version", json::Value(1));
    doc.set("installation_id", json::Value(installation));
    doc.set("signing_key_id", json::Value("vantrel-ed25519-v1"));
    // The nested object has its own signature member, which is signed like any other data because
    // only the top-level one is dropped.
    doc.set("nested", json::Value(parse_object(R"({"signature":"inner","n":[1.5,"\u00e9"]})")));
    return doc;
  }
  void sign(json::Object& doc) const {
    // Signs canonical_json(doc), which leaves out any top-level signature, so calling sign again
    // on a signed document replaces the old signature.
    doc.set("signature",
            json::Value(trust_link::b64url(crypto::ed25519_sign(server_seed, trust_link::canonical_json(doc)))));
  }
  json::Object signed_document() const {
    json::Object doc = unsigned_document();
    sign(doc);
    return doc;
  }
  std::string verify_code(const json::Object& doc) const {
    // The copy lets every call also check that verification leaves the document unchanged.
    const json::Object before = doc;
    std::string code = code_of([&] { trust_link::verify_server_signature(doc, keyring, expected); });
    EXPECT_EQ(doc, before);
    return code;
  }
};

}  // namespace trust_link_tests
