/*
 * Tests verify_server_signature on documents that the ServerDocuments fixture builds and signs.
 * The first test shows that success returns a reference to the caller's own object, and that
 * member order and layout do not change the result. The second test runs a table of mutations.
 * Each one is applied to a freshly signed document and to the fixture's keyring, and the test
 * checks which refusal code comes out. Because each case can fail several checks at once, the
 * table also pins the order of checks: type, key id and installation first, then decoding of the
 * keyring entry, then the signature text, then the signature itself.
 */
#include "pricewright/trust_link.hpp"

#include "pricewright/trust_link/test_shared.hpp"

namespace {

using namespace trust_link_tests;

// ---- server document verification -------------------------------------------------

TEST_F(ServerDocuments, ReturnsTheVeryDocumentGiven) {
  const json::Object doc = signed_document();
  // Comparing addresses proves the call hands back the very object it was given, not a copy, for
  // both the Object and the Value overloads.
  EXPECT_EQ(&trust_link::verify_server_signature(doc, keyring, expected), &doc);
  const json::Value value(doc);
  EXPECT_EQ(&trust_link::verify_server_signature(value, keyring, expected), &value);

  // Member order and white space do not matter.
  json::Object reordered;
  // Walking backwards from end inserts the members in reverse order; the signature still verifies
  // because canonical_json sorts the names before signing.
  for (auto it = doc.end(); it != doc.begin();) {
    --it;
    reordered.set(it->first, it->second);
  }
  EXPECT_EQ(verify_code(reordered), "");
  // Writing with two-space indentation and parsing back gives the same members in a new spelling,
  // so only structure is signed, not the text.
  const json::Object respaced = parse_object(json::write_indent2(json::Value(doc)));
  EXPECT_EQ(verify_code(respaced), "");
}

TEST_F(ServerDocuments, RefusesInOrderWithCodes) {
  using Mutation = std::function<void(json::Object&, trust_link::Keyring&)>;
  // Each case names a change to the document, the keyring or both, and the code that verification
  // must give after it.
  struct Case {
    const char* name;
    Mutation mutate;
    const char* code;
  };
  const std::string garbage_signature = "not a signature!";
  auto set = [](const char* key, json::Value v) {
    return [key, v](json::Object& d, trust_link::Keyring&) { d.set(key, v); };
  };
  // garbage runs a mutation and then also spoils the signature text; when such a case still gets
  // its own listed code, that check must have run before the signature was read.
  auto garbage = [garbage_signature](Mutation m) {
    return [m, garbage_signature](json::Object& d, trust_link::Keyring& k) {
      m(d, k);
      d.set("signature", json::Value(garbage_signature));
    };
  };
  // Thirty-one bytes is one short of an Ed25519 public key, while the base64 text itself is well
  // formed, so only a key-size check can refuse it.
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
         // The URL-safe alphabet in value order, so find gives the six-bit value of the last
         // character; OR-ing in 1 sets the lowest of its four unused bits.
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
         // A fresh key under the same id: the keyring entry and the signature text both decode,
         // but the signature does not verify with this key.
         k["vantrel-ed25519-v1"] = crypto::base64_encode(crypto::ed25519_generate().public_key);
       },
       "server_signature_invalid"},
  };
  // The keyring is saved and restored around each case because several mutations edit the
  // fixture's keyring in place.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // signed_document builds and signs anew on each call, so no case's change to the document
    // leaks into the next.
    json::Object doc = signed_document();
    trust_link::Keyring saved = keyring;
    c.mutate(doc, keyring);
    EXPECT_EQ(verify_code(doc), c.code);
    keyring = saved;
  }
  // A Value that is not an object is refused with the same code as a wrong typ.
  EXPECT_EQ(code_of([&] { trust_link::verify_server_signature(json::Value(json::Array{}), keyring, expected); }),
            "server_response_invalid");
  // After the loop an unchanged document still verifies, which also shows the restored keyring is
  // intact.
  EXPECT_EQ(verify_code(signed_document()), "");
}

}  // namespace
