// The tests' JSON reader: what it takes and what it refuses, so that a test
// that reads the program's JSON fails on JSON that is not.
#include "support/json_reader.h"

#include <gtest/gtest.h>

namespace postcull::testing {
namespace {

TEST(JsonReader, ReadsEveryKindOfValue) {
  const std::optional<JsonValue> v = ParseJson(
      " {\"a\":[1,-2.5e3,true,false,null],\"s\":\"q\\\"\\\\\\/\\n\\u00e9\\ud83d\\ude00\xc3\xa9\","
      "\"o\":{}} ");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->order, (std::vector<std::string>{"a", "s", "o"}));
  const JsonValue& a = (*v)["a"];
  ASSERT_EQ(a.items.size(), 5u);
  EXPECT_EQ(a.items[0].Integer(), 1);
  EXPECT_EQ(a.items[1].number, -2500);
  EXPECT_TRUE(a.items[2].boolean);
  EXPECT_EQ(a.items[3].kind, JsonValue::Kind::kBool);
  EXPECT_EQ(a.items[4].kind, JsonValue::Kind::kNull);
  EXPECT_EQ((*v)["s"].text, "q\"\\/\n\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
  EXPECT_EQ((*v)["o"].kind, JsonValue::Kind::kObject);
}

TEST(JsonReader, RefusesWhatIsNotJson) {
  const char* const refused[] = {
      "",         "{",        "{\"a\":1,}",   "{\"a\" 1}", "{a:1}",       "[1 2]",
      "\"a",      "\"\x01\"", "\"\\x\"",      "\"\\u12\"", "\"\\ud800\"", "01",
      "1.",       "-",        "1e",           "tru",       "{} x",        "{\"a\":1,\"a\":2}",
      "\"\xff\"", "\"\xc3\"", "\"\xc0\xaf\"",
  };
  for (const char* text : refused) EXPECT_FALSE(ParseJson(text)) << "[" << text << "]";
}

}  // namespace
}  // namespace postcull::testing
