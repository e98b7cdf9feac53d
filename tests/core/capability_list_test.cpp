/*
 * Fixes how a capability token body is parsed: a run of entries, each a two-byte length and a
 * token, with the entry count handed in separately. The first table feeds bodies to
 * CapabilityList::parse and compares either the tokens or the exact error. Later tests show that
 * the tokens are views into the body, so it must outlive the list, and that parse_known adds a
 * check against the known names and the caller's extensions after parsing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorq-core/capability_list.h"

namespace {

using namespace lorq;
using PE = ProtocolError;
using Body = std::vector<std::uint8_t>;

// One entry: the u16 little-endian length, then the token bytes.
Body entry(std::string_view token) {
  Body out(2 + token.size());
  // Low byte first, then the high byte; a 258-byte token would give 2 and 1. Tokens must stay
  // within 65535 bytes, the most a two-byte length can state.
  out[0] = static_cast<std::uint8_t>(token.size());
  out[1] = static_cast<std::uint8_t>(token.size() >> 8);
  std::copy(token.begin(), token.end(), out.begin() + 2);
  return out;
}

// Joins entries in the order given, without sorting or removing duplicates, so that bodies
// breaking those rules can be built. The count is passed to the parser on its own.
Body body(std::initializer_list<std::string_view> tokens) {
  Body out;
  for (auto t : tokens) {
    auto e = entry(t);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

Body concat(Body a, const Body& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> texts(const CapabilityList& list) {
  return {list.tokens().begin(), list.tokens().end()};
}

TEST(CapabilityList, ParseTable) {
  const auto body_error = [](std::string_view rule) { return PE::invalid_capability_body(rule); };
  // With an error set, tokens is not looked at; without one, the parsed tokens must equal it in
  // order.
  struct Case {
    const char* name;
    Body body;
    std::uint16_t count;
    std::vector<std::string> tokens;  // on success
    std::optional<PE> error;
  };
  // The rows go through an entry from length to content: two length bytes present, length not
  // zero, length within the remaining bytes, then the token's bytes. {5, 0} followed by four bytes
  // fails the third step, and broken UTF-8 fails the last with a body error. A prefix sorts first,
  // so object must come before object.cost.
  const Case cases[] = {
      {"count 0, empty body", {}, 0, {}, std::nullopt},
      {"count 0, two zero bytes", {0, 0}, 0, {}, body_error("zero capability count requires an empty body")},
      {"count 1, empty body", {}, 1, {}, body_error("non-zero capability count requires a non-empty body")},
      {"one byte", {5}, 1, {}, body_error("capability entry is missing its token length")},
      {"trailing byte after a token", concat(body({"object.cost"}), {1}), 1, {},
       body_error("capability entry is missing its token length")},
      {"zero length", {0, 0, 'a'}, 1, {}, body_error("capability token length must be non-zero")},
      {"length 5 with 4 bytes", {5, 0, 'a', 'b', 'c', 'd'}, 1, {},
       body_error("capability token exceeds the declared body")},
      {"length 0xffff", {0xFF, 0xFF, 'a'}, 1, {}, body_error("capability token exceeds the declared body")},
      {"byte 0xff", {2, 0, 'a', 0xFF}, 1, {}, body_error("capability token must be ASCII")},
      {"overlong slash", {2, 0, 0xC0, 0xAF}, 1, {}, body_error("capability token must be ASCII")},
      {"overlong three bytes", {3, 0, 0xE0, 0x80, 0xAF}, 1, {}, body_error("capability token must be ASCII")},
      {"surrogate", {3, 0, 0xED, 0xA0, 0x80}, 1, {}, body_error("capability token must be ASCII")},
      {"above U+10FFFF", {4, 0, 0xF4, 0x90, 0x80, 0x80}, 1, {}, body_error("capability token must be ASCII")},
      {"cut sequence", {3, 0, 'a', 0xE2, 0x82}, 1, {}, body_error("capability token must be ASCII")},
      {"lone continuation", {1, 0, 0x80}, 1, {}, body_error("capability token must be ASCII")},
      // Valid UTF-8 that is not ASCII reaches the token check.
      {"two-byte UTF-8", {3, 0, 'x', 0xC3, 0xA9}, 1, {}, PE::invalid_capability_token("x\xC3\xA9")},
      {"four-byte UTF-8", {4, 0, 0xF0, 0x9F, 0x98, 0x80}, 1, {}, PE::invalid_capability_token("\xF0\x9F\x98\x80")},
      {"upper case", body({"Object.cost"}), 1, {}, PE::invalid_capability_token("Object.cost")},
      {"space", body({"a b"}), 1, {}, PE::invalid_capability_token("a b")},
      {"NUL byte", {2, 0, 'a', 0}, 1, {}, PE::invalid_capability_token(std::string("a\0", 2))},
      {"all token characters", body({"az09._-"}), 1, {"az09._-"}, std::nullopt},
      {"out of order", body({"control.cancel_abort", "control.budget_update"}), 2, {},
       body_error("capability tokens must use canonical byte order")},
      {"in order", body({"control.budget_update", "control.cancel_abort"}), 2,
       {"control.budget_update", "control.cancel_abort"}, std::nullopt},
      {"duplicate", body({"object.cost", "object.cost"}), 2, {}, body_error("capability tokens must be unique")},
      {"prefix first", body({"object", "object.cost"}), 2, {"object", "object.cost"}, std::nullopt},
      {"prefix second", body({"object.cost", "object"}), 2, {},
       body_error("capability tokens must use canonical byte order")},
      {"count too large", body({"a", "b"}), 3, {}, PE::field_length_mismatch("capability_count", 3, 2)},
      {"count too small", body({"a", "b", "c"}), 1, {}, PE::field_length_mismatch("capability_count", 1, 3)},
      // The count is compared only once every token has passed.
      {"count too small, bad later token", body({"a", "b", "B"}), 1, {}, PE::invalid_capability_token("B")},
      {"count too small, later disorder", body({"a", "c", "b"}), 1, {},
       body_error("capability tokens must use canonical byte order")},
  };
  // The case keeps its body alive while texts reads the views, which a temporary passed to parse
  // would not.
  for (const auto& c : cases) {
    const auto result = CapabilityList::parse(c.body, c.count);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name << ": " << result.error().to_string();
    } else {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
      EXPECT_EQ(texts(*result), c.tokens) << c.name;
    }
  }
}

TEST(CapabilityList, TokensViewTheBody) {
  const auto b = body({"cache.reference", "object.cost"});
  const auto list = CapabilityList::parse(b, 2);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // The first token begins after its two length bytes, at 2. cache.reference has 15 bytes, so the
  // second begins at 2 + 15 + 2 = 19. Equal addresses mean nothing was copied.
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>((*list)[0].data()), b.data() + 2);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>((*list)[1].data()), b.data() + 19);
}

TEST(CapabilityList, ErrorTexts) {
  // Braces make this a two-byte body, 1 and 0, which declares one token byte and supplies none.
  EXPECT_EQ(CapabilityList::parse(Body{1, 0}, 1).error().to_string(),
            "invalid capability token body: capability token exceeds the declared body");
  EXPECT_EQ(CapabilityList::parse(body({"Ab"}), 1).error().to_string(), "invalid capability token: Ab");
  EXPECT_EQ(CapabilityList::parse(body({"a"}), 2).error().to_string(),
            "declared field length does not match actual length for capability_count: declared 2, actual 1");
}

TEST(CapabilityList, EveryKnownTokenIsKnown) {
  std::vector<std::string_view> known = {
      "object.cost",           "object.delta",             "cache.reference",
      "object.lifecycle",      "object.ownership",         "control.supersede",
      "control.cancel_abort",  "control.trace_context",    "control.budget_update",
      "control.priority_update", "control.deadline_expire", "control.degrade_profile",
      "control.progress_partial", "control.capability_costs", "control.recoverable_error",
      "control.result_drop_reason", "control.credit_backpressure", "control.route_execution_hint",
  };
  // parse refuses a body out of byte order, and the names above are not sorted. string_view
  // compares chars as unsigned bytes, so this sort gives the order the parser wants.
  std::sort(known.begin(), known.end());
  Body b;
  for (auto t : known) b = concat(b, entry(t));
  // No extensions are passed, so each of the 18 names has to be known to the library itself.
  const auto list = CapabilityList::parse_known(b, static_cast<std::uint16_t>(known.size()), {});
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  EXPECT_EQ(list->size(), 18u);
}

TEST(CapabilityList, ParseKnownWithExtensions) {
  // object.cost is known by itself, so the outcome turns on x-vendor.
  const auto b = body({"object.cost", "x-vendor"});
  const std::string_view vendor[] = {"x-vendor"};
  const std::string_view other[] = {"x-other"};
  // One name is a character longer than x-vendor and the other a character shorter; neither may
  // match, so the comparison must be on whole tokens.
  const std::string_view longer[] = {"x-vendor2", "x-vendo"};
  const std::string_view bad[] = {"x-vendor", "X-Bad"};

  EXPECT_TRUE(CapabilityList::parse_known(b, 2, vendor).has_value());
  EXPECT_EQ(CapabilityList::parse_known(b, 2, {}).error(), PE::unknown_capability_token("x-vendor"));
  EXPECT_EQ(CapabilityList::parse_known(b, 2, other).error(), PE::unknown_capability_token("x-vendor"));
  EXPECT_EQ(CapabilityList::parse_known(b, 2, longer).error(), PE::unknown_capability_token("x-vendor"));
  // A malformed extension token is refused even when every list token is accounted for.
  EXPECT_EQ(CapabilityList::parse_known(b, 2, bad).error(), PE::invalid_capability_token("X-Bad"));
  // Parse errors come first.
  EXPECT_EQ(CapabilityList::parse_known(b, 3, vendor).error(), PE::field_length_mismatch("capability_count", 3, 2));

  // A dot and an underscore pass, while a slash is refused.
  EXPECT_TRUE(check_capability_token("control.cancel_abort").has_value());
  EXPECT_EQ(check_capability_token("a/b").error(), PE::invalid_capability_token("a/b"));
}

}  // namespace
