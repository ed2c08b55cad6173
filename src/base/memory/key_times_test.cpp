#include "base/memory/key_times.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kesh {
namespace {

std::vector<std::pair<std::string, Time>> Entries(const KeyTimes& k) {
  std::vector<std::pair<std::string, Time>> out;
  for (const auto& [key, at] : k) out.emplace_back(key.str(), at);
  return out;
}

std::vector<std::pair<std::string, Time>> Entries(const std::map<std::string, Time, std::less<>>& m) {
  return {m.begin(), m.end()};
}

// Random sets, erases and sweeps over keys in place and on the heap read
// back as a std::map given the same steps would: same keys, same order,
// same instants.
TEST(KeyTimesTest, MatchesAnOrderedMapOverRandomSteps) {
  std::mt19937 rng(336);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> keys{"", "a", "ses_0123456789ab", "ses_0123456789ac", std::string(23, 'z'),
                                      std::string(24, 'z'), "agt_reviewer@acme-widgets-and-more", "b"};
  KeyTimes got;
  std::map<std::string, Time, std::less<>> want;
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const std::string& key = keys[size_t(pick(int(keys.size())))];
    const Time at = FromUnix(1'800'000'000 + pick(50));
    switch (pick(5)) {
      case 0:
      case 1:
        got[key] = at;
        want[key] = at;
        break;
      case 2:
        ASSERT_EQ(got.erase(key), want.erase(key));
        break;
      case 3: {
        size_t n = got.erase_if([at](const auto& e) { return e.second <= at; });
        size_t m = std::erase_if(want, [at](const auto& e) { return e.second <= at; });
        ASSERT_EQ(n, m);
        break;
      }
      default:
        ASSERT_EQ(got.contains(key), want.contains(key));
        if (got.contains(key)) {
          EXPECT_EQ(got.find(key)->second, want.find(key)->second);
        }
        break;
    }
    ASSERT_EQ(Entries(got), Entries(want));
    ASSERT_EQ(got.size(), want.size());
  }
}

// Pairs given out of order come out in key order; of a repeated key the
// later instant stays; equality reads keys and instants both.
TEST(KeyTimesTest, UnorderedPairsAreSortedAndALaterRepeatWins) {
  const Time t = FromUnix(1'800'000'000);
  const std::vector<std::pair<std::string, Time>> in{
      {"ses_b000000000000", t}, {"ses_a000000000000", t + kSecond}, {"ses_b000000000000", t + 2 * kSecond}};
  KeyTimes k(in.begin(), in.end());
  EXPECT_EQ(Entries(k), (std::vector<std::pair<std::string, Time>>{{"ses_a000000000000", t + kSecond},
                                                                   {"ses_b000000000000", t + 2 * kSecond}}));
  EXPECT_EQ(k, (KeyTimes{{"ses_a000000000000", t + kSecond}, {"ses_b000000000000", t + 2 * kSecond}}));
  EXPECT_NE(k, (KeyTimes{{"ses_a000000000000", t + kSecond}, {"ses_b000000000000", t}}));
  EXPECT_NE(k, (KeyTimes{{"ses_a000000000000", t + kSecond}}));
}

}  // namespace
}  // namespace kesh
