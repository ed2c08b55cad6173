#include "base/memory/id_table.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kesh {
namespace {

struct Rec {
  std::string ID;
  int n = 0;
};
using Table = IdTable<Rec>;

std::shared_ptr<const Rec> R(std::string id, int n = 0) {
  return std::make_shared<const Rec>(Rec{std::move(id), n});
}

// The table's entries as (id, n), in its order, and whether each is filed
// under its own id.
std::vector<std::pair<std::string, int>> Entries(const Table& t) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& [id, rec] : t) {
    EXPECT_EQ(id, rec->ID);
    out.emplace_back(id, rec->n);
  }
  return out;
}

std::vector<std::pair<std::string, int>> Entries(const std::map<std::string, int>& m) {
  return {m.begin(), m.end()};
}

// Random inserts, replacements and erasures over a few thousand ids, past
// many run splits and joins, agree with a map at every step that is looked
// at: order, size, find and contains.
TEST(IdTableTest, AgreesWithAMapThroughRandomChanges) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    Table t;
    std::map<std::string, int> want;
    auto id = [&rng] { return "ses_" + std::to_string(rng() % 3000); };
    for (int step = 0; step < 20000; ++step) {
      const std::string k = id();
      switch (rng() % 5) {
        case 0:
        case 1:
          t.insert_or_assign(k, R(k, step));
          want[k] = step;
          break;
        case 2: {
          const bool filed = t.emplace(k, R(k, step)).second;
          EXPECT_EQ(filed, want.emplace(k, step).second) << k;
          break;
        }
        case 3:
          EXPECT_EQ(t.erase(k), want.erase(k)) << k;
          break;
        case 4: {
          auto it = t.find(k);
          ASSERT_EQ(it != t.end(), want.contains(k)) << k;
          if (it != t.end()) {
            EXPECT_EQ(it->second->n, want[k]);
          }
          break;
        }
      }
      ASSERT_EQ(t.size(), want.size());
      if (step % 997 == 0) {
        ASSERT_EQ(Entries(t), Entries(want)) << "seed " << seed << " step " << step;
      }
    }
    EXPECT_EQ(Entries(t), Entries(want));
    // Erasing nearly everything joins the thinned runs and keeps the order.
    for (auto it = want.begin(); it != want.end();) {
      if (rng() % 10 != 0) {
        EXPECT_EQ(t.erase(it->first), 1u);
        it = want.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_EQ(Entries(t), Entries(want));
  }
}

// An ordered fill (as a load or a copy makes) and fills from the back or
// the middle end in the same order.
TEST(IdTableTest, AnyFillOrderGivesAscendingIds) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back("id" + std::to_string(10000 + i));
  std::vector<std::vector<std::string>> orders{ids, {ids.rbegin(), ids.rend()}, ids};
  std::shuffle(orders[2].begin(), orders[2].end(), std::mt19937_64(7));
  for (const auto& order : orders) {
    Table t;
    for (const auto& k : order) t.emplace(k, R(k));
    std::vector<std::string> got;
    for (const auto& [k, rec] : t) got.push_back(k);
    EXPECT_EQ(got, ids);
  }
}

TEST(IdTableTest, ARecordIsFiledUnderItsOwnIdAndNullIsNone) {
  Table t;
  // Filed under another key: a copy carrying the key, the given one untouched.
  auto other = R("b", 1);
  t["a"] = other;
  ASSERT_TRUE(t.contains("a"));
  EXPECT_FALSE(t.contains("b"));
  EXPECT_EQ(t.at("a")->ID, "a");
  EXPECT_EQ(t.at("a")->n, 1);
  EXPECT_EQ(other->ID, "b");
  // A record under its own id is the very pointer given.
  auto own = R("c", 2);
  t.Put(own);
  EXPECT_EQ(t.at("c"), own);
  // Reading an absent key files nothing; null erases and files nothing.
  EXPECT_EQ(t["zz"].get(), nullptr);
  EXPECT_FALSE(t.contains("zz"));
  t["c"] = nullptr;
  EXPECT_FALSE(t.contains("c"));
  EXPECT_FALSE(t.emplace("d", nullptr).second);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_THROW((void)t.at("d"), std::out_of_range);
}

// erase(it) gives the entry after it, across the end of a run and at the
// very end, so an erase-while-walking loop visits every entry once.
TEST(IdTableTest, EraseByIteratorGivesTheNextEntry) {
  Table t;
  for (int i = 0; i < 3 * static_cast<int>(Table::kRun); ++i) {
    const std::string k = "k" + std::to_string(1000 + i);
    t.emplace(k, R(k, i));
  }
  int seen = 0;
  for (auto it = t.begin(); it != t.end();) {
    ++seen;
    it = it->second->n % 2 == 0 ? t.erase(it) : std::next(it);
  }
  EXPECT_EQ(seen, 3 * static_cast<int>(Table::kRun));
  EXPECT_EQ(t.size(), 3 * Table::kRun / 2);
  for (const auto& [k, rec] : t) EXPECT_EQ(rec->n % 2, 1) << k;
  EXPECT_EQ(t.EraseIf([](const Table::Entry& e) { return e.second->n < 100; }), 50u);
  EXPECT_EQ(t.begin()->second->n, 101);
}

TEST(IdTableTest, EqualTablesHoldTheSameRecords) {
  Table a, b;
  auto x = R("x"), y = R("y");
  a.Put(x);
  a.Put(y);
  b.Put(y);
  b.Put(x);
  EXPECT_TRUE(a == b);
  b.Put(R("y"));  // same id, another record
  EXPECT_FALSE(a == b);
  Table c = a;  // a copy shares the records
  EXPECT_TRUE(a == c);
}

}  // namespace
}  // namespace kesh
