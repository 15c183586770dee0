/*
 * Tests the trust-link layer end to end: canonical JSON and strict base64url, Ed25519 installation
 * identities that sign request envelopes, verification of server-signed documents against a
 * keyring, the protected on-disk identity store, and the HTTPS transport that posts requests and
 * returns the answer object. Data flows as in use: an identity signs the canonical form of an
 * envelope, the transport sends a payload and parses the answer, and verification then checks that
 * answer's signature, type and installation. Refusals surface as TrustLinkError codes, which
 * `code_of` turns into text so each case can state the code it expects. Fixtures build fresh
 * server keys, sandbox folders and scripted or real HTTPS openers per test, so no state is shared
 * between tests.
 */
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
#include "support/scoped_env.hpp"
#include "platform/data_protection.hpp"
#include "pricewright/secrets.hpp"
#include "support/hex.hpp"
#include "support/sandbox.hpp"
#include "support/vectors.hpp"
#include "support/refusal.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = core::json;
namespace crypto = core::crypto;
using trust_link::InstallationIdentity;
using trust_link::TrustLinkError;

// Runs `f` and returns the TrustLinkError code it raised ("" when none).
template <typename F>
std::string code_of(F&& f) {
  return support::bare_refusal_code<TrustLinkError>(std::forward<F>(f));
}

using support::unhex;

json::Object parse_object(std::string_view text) {
  json::ReadOptions options;
  // Non-finite numbers are allowed here only so the NaN and Infinity cases below can be built; the
  // transport refuses them when they arrive on the wire.
  options.allow_nonfinite = true;
  return json::parse(text, options).as_object();
}

// ---- canonical JSON --------------------------------------------------------------

TEST(CanonicalJson, Forms) {
  // Each case pairs an input text with the exact canonical text expected from it.
  struct Case {
    const char* input;
    const char* expected;
  };
  // The cases show the rules: only the top-level "signature" member is dropped, keys sort by code
  // point (so "Z" comes before "a" and "z" before "é"), white space goes, floats keep a decimal
  // point or switch to exponent form (0.00001 becomes 1e-05, 15000000000000000.0 becomes 1.5e+16),
  // and integers keep every digit however long.
  const Case cases[] = {
      {R"({"b":[1,true,null],"signature":"x","a":"\u00e9"})", R"({"a":"\u00e9","b":[1,true,null]})"},
      {R"({"x":{"signature":1,"a":2}})", R"({"x":{"a":2,"signature":1}})"},
      {R"({})", R"({})"},
      {R"({"signature":"only"})", R"({})"},
      {R"({"a":1,"Z":2})", R"({"Z":2,"a":1})"},
      {R"({"\u00e9":1,"z":2})", R"({"z":2,"\u00e9":1})"},
      // Code points, not UTF-16 units: U+FFFD sorts before U+1F600.
      {R"({"\ud83d\ude00":1,"\ufffd":2})", R"({"\ufffd":2,"\ud83d\ude00":1})"},
      {R"({"s":"\ud83d\ude00\u007f/\"\\\b\f\n\r\t\u0001"})",
       R"({"s":"\ud83d\ude00\u007f/\"\\\b\f\n\r\t\u0001"})"},
      {R"({"n":[1.0,0.0,-0.0,0.00001,0.0001,15000000000000000.0,1e16,2.5]})",
       R"({"n":[1.0,0.0,-0.0,1e-05,0.0001,1.5e+16,1e+16,2.5]})"},
      {R"({"n":[NaN,Infinity,-Infinity]})", R"({"n":[NaN,Infinity,-Infinity]})"},
      {R"({"i":[123456789012345678901234567890,-7,0]})", R"({"i":[123456789012345678901234567890,-7,0]})"},
      {R"( { "b" : { "d" : [ ] , "c" : { } } , "a" : "" } )", R"({"a":"","b":{"c":{},"d":[]}})"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the input that caused it.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trust_link::canonical_json(parse_object(c.input)), c.expected);
  }
}

TEST(CanonicalJson, LeavesArgumentUnchangedAndNeedsAnObject) {
  const json::Object doc = parse_object(R"({"signature":"s","b":1,"a":2})");
  const json::Object copy = doc;
  // The result lacks "signature" while the argument keeps it, so canonical_json works on its own
  // copy.
  EXPECT_EQ(trust_link::canonical_json(doc), R"({"a":2,"b":1})");
  EXPECT_EQ(doc, copy);
  // A non-object value throws ValueError rather than a coded TrustLinkError.
  EXPECT_THROW(trust_link::canonical_json(json::Value(json::Array{})), core::ValueError);
}

// ---- base64url -----------------------------------------------------------------

TEST(Base64Url, EncodesWithoutPadding) {
  EXPECT_EQ(trust_link::b64url(""), "");
  // 0xfb bytes land on the two alphabet positions where standard and URL-safe base64 differ, so
  // the check below also proves the URL-safe alphabet is used.
  const std::string sig = trust_link::b64url(std::string(64, '\xfb'));
  // 64 bytes are 512 bits, which need 86 six-bit characters; unpadded, 32 bytes likewise need 43.
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_EQ(sig.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(trust_link::b64url(std::string(32, '\0')).size(), 43u);
}

TEST(Base64Url, StrictReader) {
  // The second argument is the exact decoded size required; "AA" is the encoding of one zero byte.
  EXPECT_EQ(trust_link::unb64url("AA", 1), std::string(1, '\0'));
  const std::string bytes = crypto::random_bytes(64);
  const std::string text = trust_link::b64url(bytes);
  EXPECT_EQ(trust_link::unb64url(text, 64), bytes);
  // The reader also accepts a json::Value that holds text.
  EXPECT_EQ(trust_link::unb64url(json::Value(text), 64), bytes);

  struct Case {
    std::string text;
    std::size_t size;
  };
  // All of these give the same code: padding, standard-alphabet characters, a length no encoding
  // has, non-zero unused bits, white space, non-ASCII bytes, and a decoded size other than the one
  // asked for. Empty text is refused even when zero bytes are asked.
  const std::vector<Case> refused = {
      {"", 0},
      {"", 1},
      {"AA==", 1},
      {"AA=", 1},
      {"A+", 1},
      {"A/", 1},
      {"AAAAA", 3},          // length one more than a multiple of 4
      {"AB", 1},             // decodes to the same byte as AA, but is not its encoding
      {" AA", 1},
      {"AA\n", 1},
      {"A\xc3\xa9", 1},
      {text, 32},            // wrong size
      {trust_link::b64url(bytes.substr(0, 63)), 64},  // 63 and 65 bytes are no signature
      {trust_link::b64url(bytes + "x"), 64},
      {text.substr(0, 85), 64},  // a character short
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(code_of([&] { trust_link::unb64url(c.text, c.size); }), "signature_encoding_invalid");
  }
  // Non-text values (null, number, boolean, array) are refused with the same code rather than a
  // type error.
  for (const json::Value& v : {json::Value(), json::Value(5), json::Value(true), json::Value(json::Array{})}) {
    EXPECT_EQ(code_of([&] { trust_link::unb64url(v, 1); }), "signature_encoding_invalid");
  }
}

// ---- installation identity -------------------------------------------------------

TEST(InstallationIdentity, Rfc8032Vectors) {
  // For each published Ed25519 vector the seed must give the listed public key and signature, and
  // raw_private must return the seed itself.
  for (const auto& v : support::ed25519_vectors()) {
    const auto identity = InstallationIdentity::from_raw(unhex(v.seed));
    EXPECT_EQ(crypto::to_hex(identity->raw_public()), v.public_key);
    // The public key is written in standard padded base64, unlike signatures, which use base64url.
    EXPECT_EQ(identity->public_key_b64(), crypto::base64_encode(unhex(v.public_key)));
    EXPECT_EQ(crypto::to_hex(identity->sign_bytes(unhex(v.message))), v.signature);
    EXPECT_TRUE(identity->raw_private() == unhex(v.seed));
  }
}

TEST(InstallationIdentity, DerivedValues) {
  std::string seed;
  // The seed is the bytes 0 through 31.
  for (int i = 0; i < 32; ++i) seed.push_back(static_cast<char>(i));
  const auto identity = InstallationIdentity::from_raw(seed);
  // Fixed expected values pin the derivation: the public key in padded base64 and the installation
  // id as 64 lowercase hex characters.
  EXPECT_EQ(identity->public_key_b64(), "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=");
  EXPECT_EQ(identity->installation_id(), "69661b449503be3a22e9ea05befe0ae1353ed43517d218568d13ba3f043d30ed");

  // Rebuilding from raw_private yields the same key and id, so both are derived from the seed
  // alone.
  const auto again = InstallationIdentity::from_raw(identity->raw_private());
  EXPECT_EQ(again->public_key_b64(), identity->public_key_b64());
  EXPECT_EQ(again->installation_id(), identity->installation_id());

  const auto zero = InstallationIdentity::from_raw(std::string(32, '\0'));
  EXPECT_EQ(zero->public_key_b64().size(), 44u);
  const auto fresh = InstallationIdentity::generate();
  const std::string id = fresh->installation_id();
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(fresh->public_key_b64().size(), 44u);
  // A 32-byte key in padded base64 is 44 characters ending in a single '='.
  EXPECT_EQ(fresh->public_key_b64().back(), '=');
  // Two generated identities get different ids.
  EXPECT_NE(id, InstallationIdentity::generate()->installation_id());

  // Seeds of the wrong length (0, 31 and 33 bytes) are refused with installation_key_invalid.
  for (std::size_t size : {0u, 31u, 33u}) {
    EXPECT_EQ(code_of([&] { InstallationIdentity::from_raw(std::string(size, 'k')); }),
              "installation_key_invalid");
  }
}

TEST(InstallationIdentity, PrintsTypeOnly) {
  const auto identity = InstallationIdentity::from_raw(std::string(32, '\x42'));
  std::ostringstream out;
  // Streaming an identity prints only its type name, so logging one shows no key material.
  out << *identity;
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
  // Fixing the request id and issue time makes the envelope reproducible byte for byte.
  const json::Object envelope =
      identity->sign("challenge", fields, {.request_id = "req-0001", .issued_at = 1700000000});
  // write_compact keeps insertion order: the six header members first, then the caller's fields in
  // the order given, then the 86-character base64url signature last.
  EXPECT_EQ(json::write_compact(envelope),
            R"({"schema_version":1,"product_id":"tariff_pilot","operation":"challenge","request_id":"req-0001",)"
            R"("issued_at":1700000000,"installation_public_key_b64":"A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=",)"
            R"("c":[1,{"signature":"x"}],"a":"\u00e9/\ud83d\ude00",)"
            R"("signature":"QBV-JAoAkdB3JWt3occj_GecadDIlHZLUCGsHWweePyg_Xdo8TWkyAKor8hZVm8_2dZlEzvhgmC3bIy-C2ZtBA"})");
  // The signed bytes are the canonical form: the top-level signature is dropped and keys are
  // sorted, so the caller's "a" comes first. The "signature" nested inside "c" stays because only
  // the top-level one is removed.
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
  // The envelope carries its own public key in standard base64, so a receiver can check it using
  // only the envelope.
  const auto key = crypto::base64_decode(envelope.at("installation_public_key_b64").as_string());
  ASSERT_TRUE(key.has_value());
  const std::string signature = trust_link::unb64url(envelope.at("signature"), 64);
  EXPECT_TRUE(crypto::ed25519_verify(*key, trust_link::canonical_json(envelope), signature));
  // Changing a caller field after signing makes verification fail, so caller fields are covered by
  // the signature.
  json::Object altered = envelope;
  altered.set("k", json::Value(json::Array{json::Value(1)}));
  EXPECT_FALSE(crypto::ed25519_verify(*key, trust_link::canonical_json(altered), signature));
}

TEST(InstallationIdentity, EnvelopeDefaults) {
  const auto identity = InstallationIdentity::generate();
  // Wall-clock seconds taken before and after bound the issued_at that sign must fill in.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // An empty request_id counts as not given and is replaced, just as leaving it out in `second`.
  const json::Object first = identity->sign("challenge", {}, {.request_id = ""});
  const json::Object second = identity->sign("challenge", {});
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<std::string> names;
  for (const auto& [name, value] : first) names.push_back(name);
  EXPECT_THAT(names, ::testing::ElementsAre("schema_version", "product_id", "operation", "request_id", "issued_at",
                                            "installation_public_key_b64", "signature"));
  const std::string& id = first.at("request_id").as_string();
  // Generated request ids are 32 URL-safe characters, and two calls get different ones.
  EXPECT_THAT(id, ::testing::MatchesRegex("[A-Za-z0-9_-]{32}"));
  EXPECT_NE(id, second.at("request_id").as_string());
  const auto issued = first.at("issued_at").as_int64();
  ASSERT_TRUE(issued.has_value());
  EXPECT_GE(*issued, before);
  EXPECT_LE(*issued, after);
  EXPECT_EQ(first.at("schema_version"), json::Value(1));
  EXPECT_EQ(first.at("product_id").as_string(), "tariff_pilot");
  // A given issued_at is used as it is, even when negative.
  EXPECT_EQ(identity->sign("x", {}, {.request_id = "given", .issued_at = -5}).at("issued_at"), json::Value(-5));
}

TEST(InstallationIdentity, SignRefusesReservedFieldsAndEmptyOperation) {
  const auto identity = InstallationIdentity::generate();
  // Each reserved header name is refused as a caller field, even when it sits next to an ordinary
  // field.
  for (const char* name : {"schema_version", "product_id", "operation", "request_id", "issued_at",
                           "installation_public_key_b64", "signature"}) {
    json::Object fields;
    fields.set("ok", json::Value(1));
    fields.set(name, json::Value("x"));
    EXPECT_EQ(code_of([&] { identity->sign("challenge", fields); }), "request_fields_invalid") << name;
  }
  // An empty operation is refused with the same code.
  EXPECT_EQ(code_of([&] { identity->sign("", {}); }), "request_fields_invalid");
  // Only the top-level names are reserved.
  EXPECT_EQ(code_of([&] { identity->sign("c", parse_object(R"({"inner":{"signature":1}})")); }), "");
}

TEST(InstallationIdentity, SignRefusesTextsWithoutAJsonForm) {
  // Bytes that are not UTF-8 cannot be put in canonical form: a coded
  // refusal, not a JSON writer error.
  const auto identity = InstallationIdentity::generate();
  // 0xff never occurs in UTF-8.
  const std::string bad = "ok\xff";
  json::Object in_value;
  in_value.set("a", json::Value(json::Array{json::Value(bad)}));
  json::Object in_name;
  in_name.set(bad, json::Value(1));
  // Bad bytes in a nested value, a member name, the operation or the request id all give
  // request_fields_invalid.
  EXPECT_EQ(code_of([&] { identity->sign("c", in_value); }), "request_fields_invalid");
  EXPECT_EQ(code_of([&] { identity->sign("c", in_name); }), "request_fields_invalid");
  EXPECT_EQ(code_of([&] { identity->sign(bad, {}); }), "request_fields_invalid");
  EXPECT_EQ(code_of([&] { identity->sign("c", {}, {.request_id = bad}); }), "request_fields_invalid");
}

// ---- server document verification -------------------------------------------------

class ServerDocuments : public ::testing::Test {
 protected:
  // A test-only server key, made per run.
  std::string server_seed = crypto::random_bytes(32);
  // Members initialise in declaration order, so server_seed exists before the keyring derives its
  // public key, and installation exists before `expected` copies it. Moving these declarations
  // would read members that are not yet built.
  trust_link::Keyring keyring = {
      {"vantrel-ed25519-v1", crypto::base64_encode(crypto::ed25519_public_from_seed(server_seed))}};
  // The expected installation id is 64 lowercase characters, the same form as a real id.
  std::string installation = std::string(64, 'a');
  // Verification checks the document type and installation id given here.
  trust_link::DocumentExpectation expected{"vantrel_challenge", installation};

  json::Object unsigned_document() const {
    json::Object doc;
    doc.set("typ", json::Value("vantrel_challenge"));
    doc.set("schema_version", json::Value(1));
    doc.set("installation_id", json::Value(installation));
    doc.set("signing_key_id", json::Value("vantrel-ed25519-v1"));
    // The nested object carries its own "signature" member and non-ASCII text, so tests can show
    // that nested members are signed like any other.
    doc.set("nested", json::Value(parse_object(R"({"signature":"inner","n":[1.5,"\u00e9"]})")));
    return doc;
  }
  // Signs the canonical form of the document as it stands, so any member changed afterwards is no
  // longer covered.
  void sign(json::Object& doc) const {
    doc.set("signature",
            json::Value(trust_link::b64url(crypto::ed25519_sign(server_seed, trust_link::canonical_json(doc)))));
  }
  json::Object signed_document() const {
    json::Object doc = unsigned_document();
    sign(doc);
    return doc;
  }
  // Also checks that verification never changes the document it is given.
  std::string verify_code(const json::Object& doc) const {
    const json::Object before = doc;
    std::string code = code_of([&] { trust_link::verify_server_signature(doc, keyring, expected); });
    EXPECT_EQ(doc, before);
    return code;
  }
};

TEST_F(ServerDocuments, ReturnsTheVeryDocumentGiven) {
  const json::Object doc = signed_document();
  // Verification returns a reference to its own argument, not a copy, for both an Object and a
  // Value.
  EXPECT_EQ(&trust_link::verify_server_signature(doc, keyring, expected), &doc);
  const json::Value value(doc);
  EXPECT_EQ(&trust_link::verify_server_signature(value, keyring, expected), &value);

  // Member order and white space do not matter.
  json::Object reordered;
  // Walks backwards to rebuild the document with its members reversed. Canonical form sorts keys,
  // so the signature still holds.
  for (auto it = doc.end(); it != doc.begin();) {
    --it;
    reordered.set(it->first, it->second);
  }
  EXPECT_EQ(verify_code(reordered), "");
  // Indenting the document and parsing it again changes only white space.
  const json::Object respaced = parse_object(json::write_indent2(json::Value(doc)));
  EXPECT_EQ(verify_code(respaced), "");
}

TEST_F(ServerDocuments, RefusesInOrderWithCodes) {
  using Mutation = std::function<void(json::Object&, trust_link::Keyring&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    const char* code;
  };
  const std::string garbage_signature = "not a signature!";
  // Builds a mutation that overwrites one member.
  auto set = [](const char* key, json::Value v) {
    return [key, v](json::Object& d, trust_link::Keyring&) { d.set(key, v); };
  };
  // Wraps a mutation and then spoils the signature text. If the expected code is still
  // server_response_invalid, the refusing check ran before the signature was decoded, since
  // decoding would have given signature_encoding_invalid.
  auto garbage = [garbage_signature](Mutation m) {
    return [m, garbage_signature](json::Object& d, trust_link::Keyring& k) {
      m(d, k);
      d.set("signature", json::Value(garbage_signature));
    };
  };
  // 31 bytes is one short of an Ed25519 public key, yet it is valid base64.
  const std::string short_key = crypto::base64_encode(std::string(31, 'k'));
  const std::vector<Case> cases = {
      // Type, key and installation come before any cryptography.
      {"other typ", set("typ", json::Value("vantrel_session")), "server_response_invalid"},
      {"typ missing", [](json::Object& d, trust_link::Keyring&) { d.erase("typ"); }, "server_response_invalid"},
      {"typ not text", garbage(set("typ", json::Value(1))), "server_response_invalid"},
      {"unknown key id", garbage(set("signing_key_id", json::Value("other"))), "server_response_invalid"},
      {"numeric key id", garbage(set("signing_key_id", json::Value(1))), "server_response_invalid"},
      {"key id missing", garbage([](json::Object& d, trust_link::Keyring&) { d.erase("signing_key_id"); }),
       "server_response_invalid"},
      {"empty keyring entry",
       garbage([](json::Object&, trust_link::Keyring& k) { k["vantrel-ed25519-v1"] = ""; }),
       "server_response_invalid"},
      {"installation missing", garbage([](json::Object& d, trust_link::Keyring&) { d.erase("installation_id"); }),
       "server_response_invalid"},
      {"other installation", garbage(set("installation_id", json::Value(std::string(64, 'b')))),
       "server_response_invalid"},
      {"installation in upper case", garbage(set("installation_id", json::Value(std::string(64, 'A')))),
       "server_response_invalid"},
      {"empty keyring", garbage([](json::Object&, trust_link::Keyring& k) { k.clear(); }), "server_response_invalid"},
      // A NUL does not end a text: these name nothing the keyring or the caller knows.
      {"key id with a trailing NUL", garbage(set("signing_key_id", json::Value(std::string("vantrel-ed25519-v1\0", 19)))),
       "server_response_invalid"},
      {"typ with a trailing NUL", garbage(set("typ", json::Value(std::string("vantrel_challenge\0", 18)))),
       "server_response_invalid"},
      // The keyring entry is decoded before the signature text ...
      {"keyring entry with space",
       garbage([](json::Object&, trust_link::Keyring& k) { k["vantrel-ed25519-v1"].insert(4, " "); }),
       "server_signature_invalid"},
      {"keyring entry unpadded",
       garbage([](json::Object&, trust_link::Keyring& k) { k["vantrel-ed25519-v1"].pop_back(); }),
       "server_signature_invalid"},
      // ... and the signature text before the key's size.
      {"short key, bad signature text",
       garbage([short_key](json::Object&, trust_link::Keyring& k) { k["vantrel-ed25519-v1"] = short_key; }),
       "signature_encoding_invalid"},
      {"short key", [short_key](json::Object&, trust_link::Keyring& k) { k["vantrel-ed25519-v1"] = short_key; },
       "server_signature_invalid"},
      {"signature missing", [](json::Object& d, trust_link::Keyring&) { d.erase("signature"); },
       "signature_encoding_invalid"},
      {"signature number", set("signature", json::Value(5)), "signature_encoding_invalid"},
      {"signature padded",
       [](json::Object& d, trust_link::Keyring&) { d.set("signature", json::Value(d.at("signature").as_string() + "==")); },
       "signature_encoding_invalid"},
      {"signature standard alphabet",
       [](json::Object& d, trust_link::Keyring&) {
         // Puts standard-alphabet characters in place of the first two, keeping the length.
         std::string s = d.at("signature").as_string();
         s[0] = '+';
         s[1] = '/';
         d.set("signature", json::Value(s));
       },
       "signature_encoding_invalid"},
      {"signature 63 bytes", set("signature", json::Value(trust_link::b64url(std::string(63, 's')))),
       "signature_encoding_invalid"},
      {"signature 65 bytes", set("signature", json::Value(trust_link::b64url(std::string(65, 's')))),
       "signature_encoding_invalid"},
      // The last of 86 characters carries 4 unused bits; set one and the text
      // still decodes to the same 64 bytes, but is not their encoding.
      {"signature with unused bits set",
       [](json::Object& d, trust_link::Keyring&) {
         // ORing the index with 1 sets the lowest of the last character's four unused bits. Those
         // bits are zero in a correct encoding, so the character always changes while the decoded
         // bytes stay the same.
         const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         std::string s = d.at("signature").as_string();
         s.back() = alphabet[alphabet.find(s.back()) | 1];
         d.set("signature", json::Value(s));
       },
       "signature_encoding_invalid"},
      // Everything but the top-level signature is covered.
      {"member changed", set("schema_version", json::Value(2)), "server_signature_invalid"},
      {"member added", set("extra", json::Value(nullptr)), "server_signature_invalid"},
      {"member removed", [](json::Object& d, trust_link::Keyring&) { d.erase("schema_version"); },
       "server_signature_invalid"},
      {"integer became double", set("schema_version", json::Value(1.0)), "server_signature_invalid"},
      {"integer became text", set("schema_version", json::Value("1")), "server_signature_invalid"},
      {"integer became boolean", set("schema_version", json::Value(true)), "server_signature_invalid"},
      {"nested signature changed",
       [](json::Object& d, trust_link::Keyring&) { d.at("nested").as_object().set("signature", json::Value("x")); },
       "server_signature_invalid"},
      {"other key", [](json::Object&, trust_link::Keyring& k) {
         k["vantrel-ed25519-v1"] = crypto::base64_encode(crypto::ed25519_generate().public_key);
       },
       "server_signature_invalid"},
  };
  // Each case starts from a freshly signed document; the keyring is saved and restored so one
  // case's mutation does not leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object doc = signed_document();
    trust_link::Keyring saved = keyring;
    c.mutate(doc, keyring);
    EXPECT_EQ(verify_code(doc), c.code);
    keyring = saved;
  }
  // A non-object value is refused as a malformed response.
  EXPECT_EQ(code_of([&] { trust_link::verify_server_signature(json::Value(json::Array{}), keyring, expected); }),
            "server_response_invalid");
  // With the keyring restored, an untouched document still verifies.
  EXPECT_EQ(verify_code(signed_document()), "");
}

// ---- installation identity store ---------------------------------------------------

class IdentityStore : public ::testing::Test {
 protected:
  // Each test gets its own sandbox; root lies two levels below it, so the store must create both
  // "profile" and "nested".
  fs::path folder = support::sandbox("identity");
  fs::path root = folder / "profile" / "nested";
  // Two protections with separate key folders stand for two users. A blob protected for one is
  // expected not to open for the other.
  std::shared_ptr<const platform::DataProtection> me =
      std::make_shared<platform::UserDataProtection>(folder / "keys-me");
  std::shared_ptr<const platform::DataProtection> other_user =
      std::make_shared<platform::UserDataProtection>(folder / "keys-other");
  // The store is built before any folder exists.
  trust_link::InstallationStore store{root, me};

  // Reads at most 1 MiB, far more than any identity blob.
  static std::string read(const fs::path& p) { return core::files::read_file(p, 1 << 20); }
  // Writes a protected document directly, bypassing the store, to set up states load_or_create
  // must then read. The ".t-" temporary prefix keeps these writes out of leftovers().
  void write_protected(std::string_view document, const platform::DataProtection& protection) {
    fs::create_directories(root);
    core::files::atomic_replace(store.path(), secrets::protect(document, "test", protection), ".t-");
  }
  // Lists files that start with the store's own temporary-name prefix; any left over means a write
  // did not clean up after itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (!fs::exists(root)) return names;
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".vantrel-identity-", 0) == 0) names.push_back(name);
    }
    return names;
  }
};

TEST_F(IdentityStore, CreatesOnceAndReusesUnchanged) {
  EXPECT_EQ(store.path(), root / "vantrel-identity.dpapi");
  // Constructing the store creates nothing on disk.
  EXPECT_FALSE(fs::exists(root));
  const auto first = store.load_or_create();
  ASSERT_TRUE(fs::is_regular_file(store.path()));
  // Only the owner may read and write the file (0600).
  EXPECT_EQ(fs::status(store.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(leftovers().empty());

  const std::string blob = read(store.path());
  std::string document = secrets::unprotect(blob, *me);
  // 77 bytes: a 31-byte prefix, 44 base64 characters for the 32-byte seed, and 2 closing
  // characters.
  EXPECT_EQ(document.size(), 77u);
  EXPECT_TRUE(document.rfind(R"({"schema":1,"private_key_b64":")", 0) == 0);
  EXPECT_TRUE(document == R"({"schema":1,"private_key_b64":")" + crypto::base64_encode(first->raw_private()) + R"("})");
  // Wipes the decrypted copy, which holds the private key.
  crypto::secure_wipe(document);

  // Comparing inodes before and after a second load shows the file was neither rewritten nor
  // replaced; the byte comparison below confirms it.
  struct stat before {};
  ASSERT_EQ(::stat(store.path().c_str(), &before), 0);
  const auto second = trust_link::InstallationStore(root, me).load_or_create();
  EXPECT_EQ(second->installation_id(), first->installation_id());
  struct stat after {};
  ASSERT_EQ(::stat(store.path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(read(store.path()) == blob);
}

TEST_F(IdentityStore, FoldersItCreatesArePrivateWhateverTheUmask) {
  // With umask 0 a plain folder creation would leave folders open to everyone; the umask is
  // restored right after the call.
  const mode_t old_umask = ::umask(0);
  store.load_or_create();
  ::umask(old_umask);
  for (const fs::path& made : {root, root.parent_path()}) {
    // Both created folders are owner-only (0700).
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }
}

TEST_F(IdentityStore, ReadsEquivalentDocuments) {
  const std::string seed(32, '\x11');
  const std::string key = crypto::base64_encode(seed);
  const std::string expected_id = InstallationIdentity::from_raw(seed)->installation_id();
  // Member order and white space in the stored document do not matter.
  for (const std::string& doc : {
           R"({"private_key_b64":")" + key + R"(","schema":1})",
           " {\n \"schema\" : 1 ,\t\"private_key_b64\" : \"" + key + "\" } ",
       }) {
    write_protected(doc, *me);
    EXPECT_EQ(store.load_or_create()->installation_id(), expected_id);
  }
}

TEST_F(IdentityStore, DamageFailsClosedAndKeepsTheFile) {
  const std::string key = crypto::base64_encode(std::string(32, '\x22'));
  const std::string key16 = crypto::base64_encode(std::string(16, '\x22'));
  // Swapping '+' and '/' for '-' and '_' gives a URL-safe spelling, which the store must refuse.
  std::string url_safe = crypto::base64_encode(std::string(32, '\xfb'));  // holds "+" and "/"
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  struct Case {
    std::string document;
    const char* code;
  };
  // Anything wrong with the document's form gives installation_state_invalid: extra, missing or
  // duplicate members, a schema of the wrong type or value, non-strict base64 (an escaped newline,
  // URL-safe characters, a truncated text), non-JSON, invalid UTF-8 or an empty file. Only base64
  // that decodes cleanly to a length other than 32 gives installation_key_invalid.
  const std::vector<Case> cases = {
      {R"({"schema":1,"private_key_b64":")" + key + R"(","extra":0})", "installation_state_invalid"},
      {R"({"schema":1})", "installation_state_invalid"},
      {R"({"private_key_b64":")" + key + R"("})", "installation_state_invalid"},
      {R"({"schema":2,"private_key_b64":")" + key + R"("})", "installation_state_invalid"},
      {R"({"schema":true,"private_key_b64":")" + key + R"("})", "installation_state_invalid"},
      {R"({"schema":1.0,"private_key_b64":")" + key + R"("})", "installation_state_invalid"},
      {R"({"schema":"1","private_key_b64":")" + key + R"("})", "installation_state_invalid"},
      {R"({"schema":1,"schema":1,"private_key_b64":")" + key + R"("})", "installation_state_invalid"},
      {R"({"schema":1,"private_key_b64":7})", "installation_state_invalid"},
      {R"({"schema":1,"private_key_b64":")" + key.substr(0, 20) + "\\n" + key.substr(20) + R"("})",
       "installation_state_invalid"},
      {R"({"schema":1,"private_key_b64":")" + url_safe + R"("})", "installation_state_invalid"},
      {R"({"schema":1,"private_key_b64":")" + key.substr(0, 43) + R"("})", "installation_state_invalid"},
      {R"({"schema":1,"private_key_b64":")" + key16 + R"("})", "installation_key_invalid"},
      {R"({"schema":1,"private_key_b64":""})", "installation_key_invalid"},
      {R"([1])", "installation_state_invalid"},
      {R"(not json)", "installation_state_invalid"},
      {"{\"schema\":1,\"private_key_b64\":\"\xff\"}", "installation_state_invalid"},
      {"", "installation_state_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    write_protected(c.document, *me);
    const std::string blob = read(store.path());
    EXPECT_EQ(code_of([&] { store.load_or_create(); }), c.code);
    // The file is byte-identical after the refusal: damaged state is kept, not replaced with a new
    // identity.
    EXPECT_TRUE(read(store.path()) == blob);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(IdentityStore, UnopenableFilesFailClosed) {
  // Another user's blob, damaged blobs, an empty file.
  write_protected(R"({"schema":1,"private_key_b64":")" + crypto::base64_encode(std::string(32, '\x33')) + R"("})",
                  *other_user);
  const std::string good_blob = read(store.path());
  // Covers the other user's blob, the same blob short by one byte, an empty file and unprotected
  // text.
  for (const std::string& content : {good_blob, good_blob.substr(0, good_blob.size() - 1),
                                     std::string(), std::string("plain bytes")}) {
    core::files::atomic_replace(store.path(), content, ".t-");
    EXPECT_EQ(code_of([&] { store.load_or_create(); }), "installation_state_invalid");
    EXPECT_TRUE(read(store.path()) == content);
  }
  // With protection unavailable an existing file is refused as well.
  trust_link::InstallationStore unavailable(root, std::make_shared<platform::UnavailableDataProtection>());
  EXPECT_EQ(code_of([&] { unavailable.load_or_create(); }), "installation_state_invalid");
}

TEST_F(IdentityStore, FolderAtTheFilesPathIsNotReplaced) {
  // A folder stands at the file's path and holds content that must survive.
  fs::create_directories(store.path() / "inside");
  EXPECT_EQ(code_of([&] { store.load_or_create(); }), "installation_state_invalid");
  EXPECT_TRUE(fs::is_directory(store.path() / "inside"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(IdentityStore, FolderThatCannotBeMadeIsAFileError) {
  // A dangling symlink stands where the profile folder should be: the file
  // reads as missing, and the folder cannot be made.
  fs::create_directories(folder);
  // The symlink dangles, so the profile folder reads as missing, yet it cannot be created through
  // the link.
  fs::create_symlink(folder / "nowhere", folder / "profile");
  EXPECT_THROW(store.load_or_create(), core::FileError);
  EXPECT_TRUE(fs::is_symlink(folder / "profile"));
  // The symlink's target was not created either.
  EXPECT_FALSE(fs::exists(folder / "nowhere"));
}

TEST_F(IdentityStore, UnavailableProtectionCreatesNothing) {
  trust_link::InstallationStore unavailable(root, std::make_shared<platform::UnavailableDataProtection>());
  // With no file present the store tries to create one, and the protection refuses with
  // SecretStoreError rather than a coded TrustLinkError.
  try {
    unavailable.load_or_create();
    FAIL() << "no error";
  } catch (const secrets::SecretStoreError& e) {
    EXPECT_STREQ(e.what(), "Windows DPAPI is required");
  }
  // No folder was made, so protection is checked before any folder is created.
  EXPECT_FALSE(fs::exists(root));
}

// ---- signed server transport ----------------------------------------------------------

const std::string kChallenge = "/v1/tariff-pilot/premium/challenge";

// An opener that records what it was given and answers from a script.
struct ScriptedOpener {
  // Each answer points into the script's `reads` vector, so the script must outlive every answer
  // it returns.
  struct Answer final : trust_link::ServerAnswer {
    long code;
    std::string body;
    std::vector<std::size_t>* reads;
    long status() const override { return code; }
    // Records the cap it was asked for and returns at most that many bytes of the scripted body,
    // all in one call.
    std::string read(std::size_t max_bytes) override {
      reads->push_back(max_bytes);
      return body.substr(0, max_bytes);
    }
  };
  long status = 200;
  std::string body = "{}";
  std::vector<core::http::Request> requests;
  std::vector<std::chrono::seconds> timeouts;
  std::vector<std::size_t> reads;

  // The lambda captures `this`, so the opener must not outlive the script. Each call records the
  // request and its timeout and builds a fresh answer from the current status and body.
  trust_link::Opener opener() {
    return [this](const core::http::Request& request, std::chrono::seconds timeout) {
      requests.push_back(request);
      timeouts.push_back(timeout);
      auto answer = std::make_unique<Answer>();
      answer->code = status;
      answer->body = body;
      answer->reads = &reads;
      return std::unique_ptr<trust_link::ServerAnswer>(std::move(answer));
    };
  }
};

json::Object payload_of_size(std::size_t bytes) {
  // {"p":"..."} is 8 bytes around the text.
  json::Object payload;
  // `bytes` must be at least 8; for example, 65536 gives a 65528-character text.
  payload.set("p", json::Value(std::string(bytes - 8, 'x')));
  return payload;
}

TEST(SignedTransport, SecretFieldScan) {
  struct Case {
    const char* payload;
    bool hit;
  };
  // Names match ignoring ASCII case, at any depth inside arrays and objects, but only as whole
  // names: longer names that contain them and string values never count, nor does a name with an
  // extra leading character.
  const Case cases[] = {
      {R"({"api_secret":1})", true},
      {R"({"a":[{"b":{"Credentials":{}}}]})", true},
      {R"({"x":[[{"PassWord":null}]]})", true},
      {R"({"\u212apassword":1})", false},
      {R"({"api_secret_hint":1,"my_password":2,"credentials2":3})", false},
      {R"({"a":"password","b":["api_secret","credentials"]})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    // The scan takes a json::Value, so the object is wrapped first.
    EXPECT_EQ(trust_link::internal::has_secret_field(json::Value(parse_object(c.payload))), c.hit) << c.payload;
  }
}

TEST(SignedTransport, GuardsRunBeforeAnySend) {
  ScriptedOpener script;
  const json::Object secret = parse_object(R"({"ok":1,"list":[{"inner":{"Credentials":"x"}}]})");
  // Refused paths: a bare prefix, another endpoint, a trailing slash and a query. The payload also
  // holds a secret field, so the path check runs before the secret scan.
  for (const char* path : {"/v1/tariff-pilot/", "/v1/tariff-pilot/premium/alerts", "/v1/tariff-pilot/premium/challenge/",
                           "/v1/tariff-pilot/premium/challenge?x=1"}) {
    EXPECT_EQ(code_of([&] { trust_link::post_server(path, secret, {.opener = script.opener()}); }),
              "server_path_rejected")
        << path;
  }
  // The secret field is found in an object nested inside an array.
  EXPECT_EQ(code_of([&] { trust_link::post_server(kChallenge, secret, {.opener = script.opener()}); }),
            "secret_field_rejected");
  // 65537 bytes is refused while 65536 is accepted below, so the request body cap is 65536 bytes.
  EXPECT_EQ(code_of([&] { trust_link::post_server(kChallenge, payload_of_size(65537), {.opener = script.opener()}); }),
            "request_too_large");
  // A text that is not UTF-8 has no JSON body: refused as a coded error.
  json::Object not_utf8;
  // 0xc3 opens a two-byte sequence, but '(' is no continuation byte.
  not_utf8.set("p", json::Value(std::string("\xc3(")));
  EXPECT_EQ(code_of([&] { trust_link::post_server(kChallenge, not_utf8, {.opener = script.opener()}); }),
            "request_fields_invalid");
  // None of the refused requests reached the opener.
  EXPECT_TRUE(script.requests.empty());

  EXPECT_EQ(code_of([&] { trust_link::post_server(kChallenge, payload_of_size(65536), {.opener = script.opener()}); }),
            "");
  ASSERT_EQ(script.requests.size(), 1u);
  // The body sent is the compact JSON of exactly 65536 bytes.
  EXPECT_EQ(script.requests[0].body->size(), 65536u);
  EXPECT_EQ(script.requests[0].url, std::string(trust_settings::PUBLIC_BASE_URL) + kChallenge);
  // The URL is the public base joined with the path, and the default timeout is 20 seconds.
  EXPECT_EQ(script.timeouts[0], std::chrono::seconds(20));
}

TEST(SignedTransport, StatusAndBodyHandling) {
  const json::Object payload = parse_object(R"({"a":1})");
  // 6 + 131064 + 2 = 131072 bytes, exactly the response cap.
  const std::string at_cap = R"({"p":")" + std::string(131072 - 8, 'y') + R"("})";
  struct Case {
    long status;
    std::string body;
    const char* code;
    bool body_read;
  };
  // Only 200 is accepted; any other status, 201 and 204 included, is server_unavailable and its
  // body is never read. A 200 body one byte past the cap is too large, and a body that does not
  // parse to an object is invalid. A UTF-8 byte order mark and UTF-16LE text are accepted.
  const std::vector<Case> cases = {
      {200, R"({"ok":true})", "", true},
      {200, at_cap, "", true},
      {200, at_cap + " ", "server_response_too_large", true},
      {200, std::string(1 << 20, ' '), "server_response_too_large", true},
      {201, "{}", "server_unavailable", false},
      {204, "", "server_unavailable", false},
      {500, R"({"detail":"x"})", "server_unavailable", false},
      {302, "", "server_unavailable", false},
      {200, "[]", "server_response_invalid", true},
      {200, "null", "server_response_invalid", true},
      {200, "5", "server_response_invalid", true},
      {200, R"({"a":)", "server_response_invalid", true},
      {200, "", "server_response_invalid", true},
      {200, "{\"a\":\"\xff\"}", "server_response_invalid", true},
      {200, "\xef\xbb\xbf{\"bom\":1}", "", true},
      {200, std::string("{\0\"\0a\0\"\0:\0\x31\0}\0", 14), "", true},  // UTF-16LE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    ScriptedOpener script;
    script.status = c.status;
    script.body = c.body;
    EXPECT_EQ(code_of([&] { trust_link::post_server(kChallenge, payload, {.opener = script.opener()}); }), c.code);
    // The body is read in one call asking for 131073 bytes (the cap plus one), so an oversized
    // answer is caught without reading the whole 1 MiB body.
    if (c.body_read) {
      // At most one byte past the cap is ever asked for.
      EXPECT_THAT(script.reads, ::testing::ElementsAre(131073u));
    } else {
      EXPECT_TRUE(script.reads.empty());
    }
  }
}

TEST(SignedTransport, OpenerFailures) {
  const json::Object payload = parse_object(R"({"a":1})");
  // An opener that fails with an ordinary exception, as a network layer might.
  trust_link::Opener broken = [](const core::http::Request&, std::chrono::seconds) -> std::unique_ptr<trust_link::ServerAnswer> {
    throw std::runtime_error("socket reset");
  };
  try {
    trust_link::post_server(kChallenge, payload, {.opener = broken});
    FAIL() << "no error";
  } catch (const TrustLinkError& e) {
    // Both code() and what() give the bare code, so no detail of the cause reaches the message.
    EXPECT_EQ(e.code(), "server_unavailable");
    EXPECT_STREQ(e.what(), "server_unavailable");
    // The low-level failure rides along as the cause.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    EXPECT_THROW(nested->rethrow_nested(), std::runtime_error);
  }
  // A TrustLinkError raised by the opener passes through with its own code instead of being
  // wrapped as server_unavailable.
  trust_link::Opener redirecting = [](const core::http::Request&, std::chrono::seconds) -> std::unique_ptr<trust_link::ServerAnswer> {
    throw TrustLinkError("server_redirect_rejected");
  };
  EXPECT_EQ(code_of([&] { trust_link::post_server(kChallenge, payload, {.opener = redirecting}); }),
            "server_redirect_rejected");
}

// What an attacker who controls the answer's bytes (but not the server key)
// can do to a signed document on its way through the transport and the
// verification: other spellings of the same document pass, because they are
// the same document; any spelling that means something else, or that could
// mean two things, is refused.
TEST_F(ServerDocuments, WireSpellingsThroughTheTransport) {
  json::Object doc = unsigned_document();
  // A 30-digit integer is kept as its digit text, so the cases below can change a single digit.
  doc.set("big", json::Value::integer_text("123456789012345678901234567890"));
  sign(doc);
  // The wire body is the compact JSON of the signed document.
  const std::string wire = json::write_compact(json::Value(doc));
  const std::string signature = doc.at("signature").as_string();
  // Replaces the first occurrence of `from`. The EXPECT_NE flags any case whose fragment is
  // absent, since the body would then be unchanged and pass as signed.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    const std::size_t at = wire.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    std::string out = wire;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  // Sends an empty payload through a scripted opener that answers with `body`, then verifies what
  // came back; the code comes from whichever step refused.
  const auto code_on_the_wire = [&](const std::string& body) {
    ScriptedOpener script;
    script.body = body;
    return code_of([&] {
      const json::Object received = trust_link::post_server(kChallenge, json::Object{}, {.opener = script.opener()});
      trust_link::verify_server_signature(received, keyring, expected);
    });
  };
  struct Case {
    const char* name;
    std::string body;
    const char* code;
  };
  // Escapes and white space vanish on parsing, so those spellings pass. A changed numeric kind or
  // any altered digit breaks the signature. Duplicate members at any depth, NaN and a NUL in the
  // type are refused as server_response_invalid.
  const std::vector<Case> cases = {
      {"as signed", wire, ""},
      {"escaped key", replaced(R"("typ")", R"("\u0074yp")"), ""},
      {"escaped value", replaced(R"("vantrel_challenge")", R"("\u0076antrel_challenge")"), ""},
      {"white space", replaced(R"("typ":)", "\r\n\t \"typ\" :  "), ""},
      // Numbers keep their kind and every digit.
      {"integer as 1.0", replaced(R"("schema_version":1)", R"("schema_version":1.0)"), "server_signature_invalid"},
      {"integer as 1e0", replaced(R"("schema_version":1)", R"("schema_version":1e0)"), "server_signature_invalid"},
      {"integer as text", replaced(R"("schema_version":1)", R"("schema_version":"1")"), "server_signature_invalid"},
      {"integer as true", replaced(R"("schema_version":1)", R"("schema_version":true)"), "server_signature_invalid"},
      {"big integer rounded", replaced("123456789012345678901234567890", "1.2345678901234568e+29"),
       "server_signature_invalid"},
      {"big integer plus one", replaced("123456789012345678901234567890", "123456789012345678901234567891"),
       "server_signature_invalid"},
      // A member named twice has two readings: the verified one and the used
      // one could differ, so the answer is refused before either is taken.
      {"typ twice, other first", R"({"typ":"vantrel_session",)" + wire.substr(1), "server_response_invalid"},
      {"typ twice, other last", wire.substr(0, wire.size() - 1) + R"(,"typ":"vantrel_session"})",
       "server_response_invalid"},
      {"typ twice, once escaped", R"({"\u0074yp":"vantrel_challenge",)" + wire.substr(1), "server_response_invalid"},
      {"signature twice", wire.substr(0, wire.size() - 1) + R"(,"signature":")" + signature + R"("})",
       "server_response_invalid"},
      {"nested member twice", replaced(R"("n":[)", R"("n":1,"n":[)"), "server_response_invalid"},
      {"non-finite number", replaced(R"("schema_version":1)", R"("schema_version":NaN)"), "server_response_invalid"},
      {"typ with a NUL", replaced(R"("vantrel_challenge")", R"("vantrel_challenge\u0000")"), "server_response_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_on_the_wire(c.body), c.code);
  }
}

class TransportOverHttps : public ::testing::Test {
 protected:
  // A local HTTPS server with its own test CA, which records every request it gets.
  fakes::HttpsFake server;
  // post_server_to aims at the fake server's base URL, and default_opener trusts only the CA file
  // given.
  json::Object post(const json::Object& payload, const std::string& ca_file) {
    return trust_link::internal::post_server_to(server.base_url(), kChallenge, payload,
                                                trust_link::internal::default_opener(ca_file));
  }
  json::Object post(const json::Object& payload) { return post(payload, server.ca_file()); }
};

TEST_F(TransportOverHttps, SendsTheRequestAsSpecifiedAndReturnsTheObject) {
  // A well-formed object comes back as it is; checking its signature is the
  // caller's business.
  server.on("POST", kChallenge, [](const fakes::RecordedRequest&) {
    // The signature is bogus, yet the object comes back: the transport does not verify signatures.
    return fakes::Reply::json(200, R"({"typ":"vantrel_challenge","signature":"bogus","n":[1,2]})");
  });
  json::Object payload = parse_object(R"({"z":"\u00e9","a":{"k":[true,null]}})");
  const json::Object answer = post(payload);
  EXPECT_EQ(answer, parse_object(R"({"typ":"vantrel_challenge","signature":"bogus","n":[1,2]})"));

  ASSERT_EQ(server.request_count(), 1u);
  const fakes::RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, kChallenge);
  EXPECT_EQ(request.body, R"({"z":"\u00e9","a":{"k":[true,null]}})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Cache-Control"), "no-store");
  EXPECT_EQ(request.header("User-Agent"), "Orbisk-Vantrel/0.1.0");
  // Exactly these six headers are sent, with no others.
  std::vector<std::string> names = request.header_names();
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("Accept", "Cache-Control", "Content-Length", "Content-Type", "Host",
                                            "User-Agent"));
}

TEST_F(TransportOverHttps, ProxySettingsAreIgnored) {
  // Nothing listens on the proxy: a transport that used it would fail.
  server.on("POST", kChallenge, [](const fakes::RecordedRequest&) { return fakes::Reply::json(200, R"({"ok":1})"); });
  // Clearing no_proxy in both spellings leaves no host exempt, and every proxy points at port 1,
  // where nothing listens.
  const support::ScopedEnv a("no_proxy", nullptr), b("NO_PROXY", nullptr);
  const support::ScopedEnv c("https_proxy", "http://127.0.0.1:1"), d("HTTPS_PROXY", "http://127.0.0.1:1");
  const support::ScopedEnv e("all_proxy", "http://127.0.0.1:1"), f("ALL_PROXY", "http://127.0.0.1:1");
  // The request still succeeded and reached the server, so the connection went direct.
  EXPECT_EQ(post({}).at("ok"), json::Value(1));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(TransportOverHttps, ResponseCapAtTheBoundary) {
  const std::string at_cap = R"({"p":")" + std::string(131072 - 8, 'y') + R"("})";
  server.on("POST", kChallenge, [&](const fakes::RecordedRequest&) { return fakes::Reply::json(200, at_cap); });
  // 131064 is the 131072-byte cap less the 8 characters around the text.
  EXPECT_EQ(post({}).at("p").as_string().size(), 131064u);
  server.on("POST", kChallenge, [&](const fakes::RecordedRequest&) { return fakes::Reply::json(200, at_cap + " "); });
  EXPECT_EQ(code_of([&] { post({}); }), "server_response_too_large");
}

TEST_F(TransportOverHttps, RedirectIsRefusedWithExactlyOneRequest) {
  server.on("POST", kChallenge, [&](const fakes::RecordedRequest&) {
    // The redirect target has a handler, so a request count of 1 shows the redirect was never
    // followed.
    return fakes::Reply::redirect(302, server.base_url() + "/elsewhere");
  });
  server.on("POST", "/elsewhere", [](const fakes::RecordedRequest&) { return fakes::Reply::json(200, "{}"); });
  EXPECT_EQ(code_of([&] { post({}); }), "server_redirect_rejected");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(TransportOverHttps, ErrorStatusesAreUnavailable) {
  // A 201 is refused by its status before its body counts: even one past the
  // answer cap is "server_unavailable", not "server_response_too_large".
  const std::string oversized(trust_link::MAX_RESPONSE_BYTES + 10, ' ');
  for (int status : {201, 404, 500, 503}) {
    server.on("POST", kChallenge, [status, &oversized](const fakes::RecordedRequest&) {
      // The error detail must not appear in what(), which the catch checks below.
      return fakes::Reply::json(status, R"({"error":"detail that must not surface"})" + oversized);
    });
    try {
      post({});
      ADD_FAILURE() << status;
    } catch (const TrustLinkError& e) {
      EXPECT_EQ(e.code(), "server_unavailable") << status;
      EXPECT_STREQ(e.what(), "server_unavailable");
    }
  }
}

TEST_F(TransportOverHttps, ErrorBodyIsNeverRead) {
  // The error body trickles for minutes: reading any of it would run into
  // the total deadline, so an answer well before it shows it was left unread.
  server.on("POST", kChallenge, [](const fakes::RecordedRequest&) {
    // 1000 bytes at the given pace of one piece every 200 ms would take about 200 seconds, while
    // the opener's total deadline is 8 seconds.
    return fakes::Reply::trickle(500, std::string(1000, 'e'), 1, std::chrono::milliseconds(200));
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] {
              trust_link::internal::post_server_to(
                  server.base_url(), kChallenge, {},
                  trust_link::internal::default_opener(server.ca_file(), std::chrono::milliseconds(8000)));
            }),
            "server_unavailable");
  // Finishing in under 4 seconds, half the deadline, shows the body was left unread.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(TransportOverHttps, UntrustedCertificateAndClosedPortAreUnavailable) {
  server.on("POST", kChallenge, [](const fakes::RecordedRequest&) { return fakes::Reply::json(200, "{}"); });
  fakes::TestCa other_ca;
  // A certificate from another CA is refused.
  EXPECT_EQ(code_of([&] { post({}, other_ca.ca_file()); }), "server_unavailable");
  // An empty CA file falls back to the system store.
  EXPECT_EQ(code_of([&] { post({}, ""); }), "server_unavailable");  // the system store knows no test CA
  // No request reached the server, so the TLS handshake failed before any HTTP was sent.
  EXPECT_EQ(server.request_count(), 0u);

  const std::string base = server.base_url();
  // The base URL is kept from before stopping, so the post targets a port that is now closed.
  server.stop();
  EXPECT_EQ(code_of([&] {
              trust_link::internal::post_server_to(base, kChallenge, {},
                                                   trust_link::internal::default_opener(server.ca_file()));
            }),
            "server_unavailable");
}

TEST_F(TransportOverHttps, TotalDeadlineEndsATricklingAnswer) {
  // Every piece arrives well within the idle time-out; only the total
  // deadline can end this exchange.
  server.on("POST", kChallenge, [](const fakes::RecordedRequest&) {
    // 408 bytes at one piece every 20 ms would take about 8 seconds, far beyond the 300 ms total
    // deadline.
    return fakes::Reply::trickle(200, R"({"p":")" + std::string(400, 'z') + R"("})", 1,
                                 std::chrono::milliseconds(20));
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] {
              trust_link::internal::post_server_to(
                  server.base_url(), kChallenge, {},
                  trust_link::internal::default_opener(server.ca_file(), std::chrono::milliseconds(300)));
            }),
            "server_unavailable");
  // The exchange ended well before the trickle could finish, so the total deadline stopped it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
