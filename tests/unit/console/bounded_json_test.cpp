// JSON from agents and pages: hostile shapes are refused or skipped without building them.
#include <gtest/gtest.h>

#include <string>

#include "agent_table.h"
#include "bounded_json.h"

namespace {

// Three shapes exceed the limit: unclosed arrays, balanced arrays and nested objects. Each must
// give the depth message and no parsed value. At 200000 levels or more, deep recursion in the
// parser would be at risk of overflowing the stack.
TEST(BoundedJson, NestingBeyondTheLimitIsRefusedWithoutRecursion) {
  const std::string open_only(1024 * 1024, '[');  // a 1 MiB nesting bomb that never closes
  const std::string balanced = std::string(200000, '[') + std::string(200000, ']');
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "{\"a\":";
    return text + "1" + std::string(100000, '}');
  }();
  for (const auto* text : {&open_only, &balanced, &objects}) {
    const auto problem = console::json_problem(*text);
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("nested deeper than 64 levels"), std::string::npos) << *problem;
    EXPECT_FALSE(console::parse_bounded_json(*text));
  }
  // Exactly MAX_JSON_DEPTH levels pass and one more level fails, which fixes the limit as
  // inclusive.
  const std::string at_limit = std::string(console::MAX_JSON_DEPTH, '[') + std::string(console::MAX_JSON_DEPTH, ']');
  EXPECT_FALSE(console::json_problem(at_limit));
  EXPECT_TRUE(console::json_problem("[" + at_limit + "]"));
}

TEST(BoundedJson, OnlySoundSingleValuesPass) {
  // A scalar with surrounding spaces and a string holding a two-byte UTF-8 sequence each count as
  // one sound value.
  for (const char* text : {"{}", "{\"a\":[1,2,{\"b\":null}]}", " 1 ", "\"\xc3\xa9\""}) {
    EXPECT_FALSE(console::json_problem(text)) << text;
  }
  // Refused in order: empty input, an unclosed object, two top-level values, a trailing comma, an
  // invalid UTF-8 byte in a string, a cut-off literal, and trailing text.
  for (const char* text : {"", "{", "{} {}", "{\"a\":1,}", "\"\xff\"", "nul", "{\"a\":1}x"}) {
    EXPECT_TRUE(console::json_problem(text)) << text;
  }
}

TEST(BoundedJson, ManyMembersAreReadAndOnlyTheWantedOnesKept) {
  std::string text = "{\"hello\":1,\"id\":\"till-7\"";
  for (int i = 0; i < 200000; ++i) text += ",\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  text += "}";
  const auto all = console::parse_bounded_json(text);
  ASSERT_TRUE(all);
  // The count is 200000 generated members plus "hello" and "id".
  EXPECT_EQ(all->size(), 200002u);
  // Only the named keys are kept, even though every member must be read to reach them.
  const auto some = console::parse_members(text, {"id", "k7"});
  ASSERT_TRUE(some);
  EXPECT_EQ(some->dump(), "{\"id\":\"till-7\",\"k7\":[7]}");
  EXPECT_FALSE(console::parse_members("[1]", {"id"})) << "no object";
}

TEST(HelloFacts, KeepsTheKnownKeysOfTheRightTypeCutShort) {
  const std::string long_model(1000, 'm');
  const std::string text = "{\"hello\":1,\"os\":\"windows\",\"model\":\"" + long_model +
                           "\",\"id\":\"till-7\",\"w\":\"wide\",\"h\":1080,\"canTouch\":true,\"canUsb\":1,"
                           "\"usbCapabilities\":[\"usbip-host\",7,\"raw-host\"],\"extra\":{\"big\":[1,2,3]}}";
  const auto facts = console::hello_facts(text);
  ASSERT_TRUE(facts);
  // The 1000-character model is cut down to 256 characters.
  EXPECT_EQ((*facts)["model"].get<std::string>().size(), 256u);
  EXPECT_EQ((*facts)["id"], "till-7");
  EXPECT_FALSE(facts->contains("w")) << "a width that is no number is left out";
  EXPECT_FALSE(facts->contains("canUsb"));
  EXPECT_FALSE(facts->contains("extra"));
  // Non-string entries of usbCapabilities are dropped and the strings are kept.
  EXPECT_EQ((*facts)["usbCapabilities"].dump(), "[\"usbip-host\",\"raw-host\"]");
  EXPECT_FALSE(console::hello_facts("[[["));
}

}  // namespace
