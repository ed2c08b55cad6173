/*
 * Checks that a boxed map behaves as the std::map it stands for while holding a heap map only once
 * something is written. One test drives both with the same random steps and compares them after
 * each. Another follows when a map is made, kept or let go, and the last compares the JSON of the
 * two side by side.
 */
#include "base/memory/boxed_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/json_record.h"

namespace kesh {
namespace {

using Boxed = BoxedMap<std::string, int>;

// Takes the box by const reference, so the walk uses the read-only iterators. The overload below
// spares a plain map the implicit conversion to a box.
std::vector<std::pair<std::string, int>> BoxedEntries(const Boxed& m) { return {m.begin(), m.end()}; }
std::vector<std::pair<std::string, int>> BoxedEntries(const std::map<std::string, int>& m) {
  return {m.begin(), m.end()};
}

// Random writes, lookups and removals read back as a std::map given the
// same steps would: same keys, same order, same values.
TEST(BoxedMapTest, MatchesAnOrderedMapOverRandomSteps) {
  // A fixed seed makes the steps the same on every run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(336);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Few keys, so steps often hit one that is already there; the empty string is a key like any
  // other.
  const std::vector<std::string> keys{"", "a", "b", "toolu_0123456789abcdef", "tool|Bash|"};
  Boxed got;
  std::map<std::string, int> want;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const std::string& key = keys[size_t(pick(int(keys.size())))];
    const int v = pick(100);
    switch (pick(8)) {
      case 0: got[key] = v, want[key] = v; break;
      // emplace leaves an existing value alone, so the returned flags must agree as well as the
      // contents.
      case 1: EXPECT_EQ(got.emplace(key, v).second, want.emplace(key, v).second); break;
      case 2: EXPECT_EQ(got.erase(key), want.erase(key)); break;
      case 3: {
        // On a box that holds no map, find and end both come from the shared empty map and so
        // compare equal.
        auto it = got.find(key);
        ASSERT_EQ(it == got.end(), !want.contains(key));
        if (it != got.end()) {
          // Erasing by iterator needs a held map, which the check above ensures.
          got.erase(it);
          want.erase(key);
        }
        break;
      }
      case 4: got.insert_or_assign(key, v), want.insert_or_assign(key, v); break;
      case 5:
        // Clears about once in 80 steps, leaving the maps time to fill between clears.
        if (pick(10) == 0) got.clear(), want.clear();
        break;
      case 6: {
        // Copying and moving back must change nothing, even when the copy drops an emptied map.
        Boxed copy = got;
        EXPECT_EQ(copy, got);
        got = std::move(copy);
        break;
      }
      default: EXPECT_EQ(got.contains(key), want.contains(key)); break;
    }
    ASSERT_EQ(BoxedEntries(got), BoxedEntries(want));
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(got.empty(), want.empty());
    ASSERT_EQ(got.count(key), want.count(key));
  }
}

TEST(BoxedMapTest, ReadsMakeNoMapAndEveryWriteDoes) {
  Boxed m;
  // The const reference picks the read-only overloads, while m itself picks the changeable ones;
  // neither may make a map.
  const Boxed& read = m;
  EXPECT_EQ(read.find("a"), read.end());
  EXPECT_EQ(m.find("a"), m.end());
  EXPECT_EQ(m.begin(), m.end());
  for (auto& [k, v] : m) ADD_FAILURE() << k << v;  // a changeable walk of none
  EXPECT_EQ(m.erase("a"), 0u);
  EXPECT_THROW((void)read.at("a"), std::out_of_range);
  EXPECT_FALSE(m.held());
  EXPECT_TRUE(read.map().empty());

  // Each way of adding makes the map, and a hint from before it is made
  // is not followed into the shared empty one.
  struct Case {
    const char* name;
    void (*add)(Boxed&);
  };
  // In the two hinted cases b.end() is taken while no map is held, so the hint points into the
  // shared empty map.
  const Case cases[] = {
      {"index", [](Boxed& b) { b["k"] = 1; }},
      {"emplace", [](Boxed& b) { b.emplace("k", 1); }},
      {"try_emplace", [](Boxed& b) { b.try_emplace("k", 1); }},
      {"insert", [](Boxed& b) { b.insert({"k", 1}); }},
      {"insert_or_assign", [](Boxed& b) { b.insert_or_assign("k", 1); }},
      {"hinted insert_or_assign", [](Boxed& b) { b.insert_or_assign(b.end(), std::string("k"), 1); }},
      {"emplace_hint", [](Boxed& b) { b.emplace_hint(b.end(), "k", 1); }},
      {"a list", [](Boxed& b) { b = {{"k", 1}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Boxed b;
    c.add(b);
    EXPECT_TRUE(b.held());
    EXPECT_EQ(BoxedEntries(b), (std::vector<std::pair<std::string, int>>{{"k", 1}}));
    // A new box reads the shared map, so an entry written there by mistake would show here.
    EXPECT_TRUE(Boxed().map().empty());  // the shared empty map stays empty
    b.clear();
    EXPECT_FALSE(b.held());
  }
  // A copy of an emptied map holds none; a copy of a full one is its own.
  Boxed full{{"a", 1}};
  full.erase("a");
  // Erasing the last entry keeps the map; clear() or a copy is what drops it.
  EXPECT_TRUE(full.held());
  EXPECT_FALSE(Boxed(full).held());
  Boxed one{{"a", 1}};
  Boxed two = one;
  // Writing to the copy must not reach the original, as copies are deep.
  two["a"] = 2;
  EXPECT_EQ(one.at("a"), 1);
}

struct BoxedHolder {
  BoxedMap<std::string, int> m;
  std::map<std::string, int> plain;
};
KESH_JSON_RECORD(BoxedHolder, KESH_F(m, "m", json::kOmitEmpty), KESH_F(plain, "plain", json::kOmitEmpty));
// Without omit-empty, an empty map is written as null instead of being left out.
struct BoxedAlways {
  BoxedMap<std::string, int> m;
  std::map<std::string, int> plain;
};
KESH_JSON_RECORD(BoxedAlways, KESH_F(m, "m"), KESH_F(plain, "plain"));

// Written and read as the std::map beside it, empty or not.
TEST(BoxedMapTest, JsonFormIsTheMapsOwn) {
  // The entries are given as b, a but expected as a, b: output follows key order.
  for (const std::map<std::string, int>& v :
       {std::map<std::string, int>{}, std::map<std::string, int>{{"b", 2}, {"a", 1}}}) {
    BoxedHolder h{v, v};
    BoxedAlways a{v, v};
    const std::string hj = json::Encode(h, {}).value(), aj = json::Encode(a, {}).value();
    EXPECT_EQ(hj, v.empty() ? "{}" : R"({"m":{"a":1,"b":2},"plain":{"a":1,"b":2}})");
    EXPECT_EQ(aj, v.empty() ? R"({"m":null,"plain":null})" : R"({"m":{"a":1,"b":2},"plain":{"a":1,"b":2}})");
    BoxedHolder back;
    ASSERT_TRUE(json::DecodeInto(hj, back));
    EXPECT_EQ(back.m, v);
    // Decoding "{}" must leave the box without a map.
    EXPECT_EQ(back.m.held(), !v.empty());
  }
}

}  // namespace
}  // namespace kesh
