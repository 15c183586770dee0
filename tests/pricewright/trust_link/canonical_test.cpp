/*
 * Checks trust_link's canonical JSON form and the unpadded base64url signature text that documents
 * carry. The table test parses each input and compares canonical_json's exact output, covering:
 * member sorting by code point, dropping only the top-level signature member, string escapes,
 * number spelling, non-finite values, big integers and white space. A second test shows that the
 * argument is left as it was and that a non-object throws ValueError. The last test round-trips
 * random bytes through b64url and unb64url, then shows that padding, a wrong expected length and
 * non-text JSON values all give one refusal code.
 */
#include "pricewright/trust_link.hpp"

#include "pricewright/trust_link/test_shared.hpp"

namespace {

using namespace trust_link_tests;

// ---- canonical JSON --------------------------------------------------------------

TEST(CanonicalJson, Forms) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"b":[1,true,null],"signature":"x","a":"\u00e9"})", R"({"a":"\u00e9","b":[1,true,null]})"},
      {R"({"x":{"signature":1,"a":2}})", R"({"x":{"a":2,"signature":1}})"},
      {R"({})", R"({})"},
      {R"({"signature":"only"})", R"({})"},
      {R"({"a":1,"Z":2})", R"({"Z":2,"a":1})"},
      {R"({"\u00e9":1,"z":2})", R"({"z":2,"\u00e9":1})"},
      // Code points, not UTF-16 units: U+FFFD sorts before U+1F600.
      {R"({"\ud83d\ude00":1,"\ufffd":2})", R"({"\ufffd":2,"\ud83d\ude00":1})"},
      {R"({"s":"\ud83d\ude00\u007f/\"\\\b\f\n\r\t\u0001"})", R"({"s":"\ud83d\ude00\u007f/\"\\\b\f\n\r\t\u0001"})"},
      {R"({"n":[1.0,0.0,-0.0,0.00001,0.0001,15000000000000000.0,1e16,2.5]})",
       R"({"n":[1.0,0.0,-0.0,1e-05,0.0001,1.5e+16,1e+16,2.5]})"},
      {R"({"n":[NaN,Infinity,-Infinity]})", R"({"n":[NaN,Infinity,-Infinity]})"},
      {R"({"i":[123456789012345678901234567890,-7,0]})", R"({"i":[123456789012345678901234567890,-7,0]})"},
      {R"( { "b" : { "d" : [ ] , "c" : { } } , "a" : "" } )", R"({"a":"","b":{"c":{},"d":[]}})"},
  };
  // parse_object allows non-finite numbers, so the NaN and Infinity row reaches canonical_json
  // instead of failing in the parser; the scoped trace names the input of any failing row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trust_link::canonical_json(parse_object(c.input)), c.expected);
  }
}

TEST(CanonicalJson, LeavesArgumentUnchangedAndNeedsAnObject) {
  const json::Object doc = parse_object(R"({"signature":"s","b":1,"a":2})");
  const json::Object copy = doc;
  EXPECT_EQ(trust_link::canonical_json(doc), R"({"a":2,"b":1})");
  // Comparing with the copy shows that the signature member is missing only from the output and
  // was not erased from doc itself.
  EXPECT_EQ(doc, copy);
  EXPECT_THROW(trust_link::canonical_json(json::Value(json::Array{})), core::ValueError);
}

// ---- the signature text form ---------------------------------------------------

// The decoder's refusals are core::crypto's and tested there; unb64url adds
// that the JSON value must be text, and one code for every refusal.
TEST(SignatureText, ReadsTextValuesAndNamesEveryRefusal) {
  const std::string bytes = crypto::random_bytes(64);
  const std::string text = trust_link::b64url(bytes);
  EXPECT_EQ(trust_link::unb64url(text, 64), bytes);
  EXPECT_EQ(trust_link::unb64url(json::Value(text), 64), bytes);
  EXPECT_EQ(code_of([&] { trust_link::unb64url(text + "=", 64); }), "signature_encoding_invalid");
  EXPECT_EQ(code_of([&] { trust_link::unb64url(text, 32); }), "signature_encoding_invalid");
  for (const json::Value& v : {json::Value(), json::Value(5), json::Value(true), json::Value(json::Array{})}) {
    EXPECT_EQ(code_of([&] { trust_link::unb64url(v, 64); }), "signature_encoding_invalid");
  }
}

}  // namespace
