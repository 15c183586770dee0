/*
 * Tests InstallationIdentity: building it from a 32-byte seed or generating a fresh one, the
 * values derived from its key, and the signed request envelopes that sign produces. The shared
 * Ed25519 vectors and a fixed seed pin the public key, installation id and signature bytes. Other
 * tests check the envelope's member order and defaults, and that its signature verifies over
 * canonical_json with the embedded public key. Reserved names, an empty operation and non-UTF-8
 * text are each refused with request_fields_invalid.
 */
#include "pricewright/trust_link.hpp"

#include "pricewright/trust_link/test_shared.hpp"

namespace {

using namespace trust_link_tests;

// ---- installation identity -------------------------------------------------------

TEST(InstallationIdentity, Rfc8032Vectors) {
  for (const auto& v : support::ed25519_vectors()) {
    const auto identity = InstallationIdentity::from_raw(unhex(v.seed));
    EXPECT_EQ(crypto::to_hex(identity->raw_public()), v.public_key);
    EXPECT_EQ(identity->public_key_b64(), crypto::base64_encode(unhex(v.public_key)));
    EXPECT_EQ(crypto::to_hex(identity->sign_bytes(unhex(v.message))), v.signature);
    // raw_private gives back exactly the seed it was built from.
    EXPECT_TRUE(identity->raw_private() == unhex(v.seed));
  }
}

TEST(InstallationIdentity, DerivedValues) {
  std::string seed;
  for (int i = 0; i < 32; ++i) seed.push_back(static_cast<char>(i));
  const auto identity = InstallationIdentity::from_raw(seed);
  EXPECT_EQ(identity->public_key_b64(), "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=");
  // These exact strings fail if the way the public key or the id is derived from the seed changes.
  EXPECT_EQ(identity->installation_id(), "69661b449503be3a22e9ea05befe0ae1353ed43517d218568d13ba3f043d30ed");

  // Rebuilding from raw_private gives the same public key and id.
  const auto again = InstallationIdentity::from_raw(identity->raw_private());
  EXPECT_EQ(again->public_key_b64(), identity->public_key_b64());
  EXPECT_EQ(again->installation_id(), identity->installation_id());

  const auto zero = InstallationIdentity::from_raw(std::string(32, '\0'));
  EXPECT_EQ(zero->public_key_b64().size(), 44u);
  const auto fresh = InstallationIdentity::generate();
  const std::string id = fresh->installation_id();
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // Forty-four characters ending in '=' is padded standard base64 of 32 bytes: eleven
  // four-character groups, the last holding two bytes and one pad.
  EXPECT_EQ(fresh->public_key_b64().size(), 44u);
  EXPECT_EQ(fresh->public_key_b64().back(), '=');
  EXPECT_NE(id, InstallationIdentity::generate()->installation_id());

  // Any seed length other than 32, including empty, is refused with the key code.
  for (std::size_t size : {0u, 31u, 33u}) {
    EXPECT_EQ(code_of([&] { InstallationIdentity::from_raw(std::string(size, 'k')); }), "installation_key_invalid");
  }
}

TEST(InstallationIdentity, PrintsTypeOnly) {
  const auto identity = InstallationIdentity::from_raw(std::string(32, '\x42'));
  std::ostringstream out;
  out << *identity;
  // Printing shows only the type name and no key material.
  EXPECT_EQ(out.str(), "InstallationIdentity");
}

// Seed 00 01 .. 1f, operation "challenge", request id "req-0001", time
// 1700000000, fields c then a; expected bytes made with an independent
// Ed25519 implementation.
TEST(InstallationIdentity, EnvelopeIsByteExact) {
  std::string seed;
  for (int i = 0; i < 32; ++i) seed.push_back(static_cast<char>(i));
  const auto identity = InstallationIdentity::from_raw(seed);
  const json::Object fields = parse_object(R"({"c":[1,{"signature":"x"}],"a":"\u00e9/\ud83d\ude00"})");
  // Designated initialisers fix request_id and issued_at, which otherwise change on each call, so
  // the output bytes are reproducible.
  const json::Object envelope =
      identity->sign("challenge", fields, {.request_id = "req-0001", .issued_at = 1700000000});
  // The compact form shows the build order: the six envelope members, then the caller's fields in
  // their own order, then signature last.
  EXPECT_EQ(json::write_compact(envelope),
            R"({"schema_version":1,"product_id":"tariff_pilot","operation":"challenge","request_id":"req-0001",)"
            R"("issued_at":1700000000,"installation_public_key_b64":"A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=",)"
            R"("c":[1,{"signature":"x"}],"a":"\u00e9/\ud83d\ude00",)"
            R"("signature":"QBV-JAoAkdB3JWt3occj_GecadDIlHZLUCGsHWweePyg_Xdo8TWkyAKor8hZVm8_2dZlEzvhgmC3bIy-C2ZtBA"})");
  // The canonical form is what gets signed: names are sorted and the top-level signature is
  // dropped, while the one nested in c stays.
  EXPECT_EQ(trust_link::canonical_json(envelope),
            R"({"a":"\u00e9/\ud83d\ude00","c":[1,{"signature":"x"}],)"
            R"("installation_public_key_b64":"A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=","issued_at":1700000000,)"
            R"("operation":"challenge","product_id":"tariff_pilot","request_id":"req-0001","schema_version":1})");
  // Deterministic.
  EXPECT_EQ(identity->sign("challenge", fields, {.request_id = "req-0001", .issued_at = 1700000000}), envelope);
}

TEST(InstallationIdentity, EnvelopeVerifiesWithItsOwnKey) {
  const auto identity = InstallationIdentity::generate();
  const json::Object envelope = identity->sign("recommendation", parse_object(R"({"k":[1,2]})"));
  const auto key = crypto::base64_decode(envelope.at("installation_public_key_b64").as_string());
  ASSERT_TRUE(key.has_value());
  // The signature is unpadded base64url of 64 bytes, while the public key uses padded standard
  // base64.
  const std::string signature = trust_link::unb64url(envelope.at("signature"), 64);
  EXPECT_TRUE(crypto::ed25519_verify(*key, trust_link::canonical_json(envelope), signature));
  json::Object altered = envelope;
  // Changing one caller field breaks verification, so caller fields are covered by the signature.
  altered.set("k", json::Value(json::Array{json::Value(1)}));
  EXPECT_FALSE(crypto::ed25519_verify(*key, trust_link::canonical_json(altered), signature));
}

TEST(InstallationIdentity, EnvelopeDefaults) {
  const auto identity = InstallationIdentity::generate();
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // An empty request_id is treated like a missing one: a fresh id is drawn, and it differs on each
  // call.
  const json::Object first = identity->sign("challenge", {}, {.request_id = ""});
  const json::Object second = identity->sign("challenge", {});
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<std::string> names;
  for (const auto& [name, value] : first) names.push_back(name);
  EXPECT_THAT(names, ::testing::ElementsAre("schema_version", "product_id", "operation", "request_id", "issued_at",
                                            "installation_public_key_b64", "signature"));
  const std::string& id = first.at("request_id").as_string();
  EXPECT_THAT(id, ::testing::MatchesRegex("[A-Za-z0-9_-]{32}"));
  EXPECT_NE(id, second.at("request_id").as_string());
  const auto issued = first.at("issued_at").as_int64();
  ASSERT_TRUE(issued.has_value());
  // issued_at defaults to the current Unix time in seconds, bracketed by clock readings taken
  // before and after.
  EXPECT_GE(*issued, before);
  EXPECT_LE(*issued, after);
  EXPECT_EQ(first.at("schema_version"), json::Value(1));
  EXPECT_EQ(first.at("product_id").as_string(), "tariff_pilot");
  // A given issued_at is used unchanged, even a negative one.
  EXPECT_EQ(identity->sign("x", {}, {.request_id = "given", .issued_at = -5}).at("issued_at"), json::Value(-5));
}

TEST(InstallationIdentity, SignRefusesReservedFieldsAndEmptyOperation) {
  const auto identity = InstallationIdentity::generate();
  for (const char* name : {"schema_version", "product_id", "operation", "request_id", "issued_at",
                           "installation_public_key_b64", "signature"}) {
    json::Object fields;
    fields.set("ok", json::Value(1));
    fields.set(name, json::Value("x"));
    EXPECT_EQ(code_of([&] { identity->sign("challenge", fields); }), "request_fields_invalid") << name;
  }
  EXPECT_EQ(code_of([&] { identity->sign("", {}); }), "request_fields_invalid");
  // Only the top-level names are reserved.
  EXPECT_EQ(code_of([&] { identity->sign("c", parse_object(R"({"inner":{"signature":1}})")); }), "");
}

TEST(InstallationIdentity, SignRefusesTextsWithoutAJsonForm) {
  // Bytes that are not UTF-8 cannot be put in canonical form: a coded
  // refusal, not a JSON writer error.
  const auto identity = InstallationIdentity::generate();
  // Byte 0xff never occurs in UTF-8; the test places it in a nested value, a member name, the
  // operation and the request id, and each is refused.
  const std::string bad = "ok\xff";
  json::Object in_value;
  in_value.set("a", json::Value(json::Array{json::Value(bad)}));
  json::Object in_name;
  in_name.set(bad, json::Value(1));
  EXPECT_EQ(code_of([&] { identity->sign("c", in_value); }), "request_fields_invalid");
  EXPECT_EQ(code_of([&] { identity->sign("c", in_name); }), "request_fields_invalid");
  EXPECT_EQ(code_of([&] { identity->sign(bad, {}); }), "request_fields_invalid");
  EXPECT_EQ(code_of([&] { identity->sign("c", {}, {.request_id = bad}); }), "request_fields_invalid");
}

}  // namespace
