/*
 * Checks the shelves that give uniform access by name to the tables of a State, and the
 * copy-on-write tables, meta values, change marks and JSON document around them. Most shelf tests
 * loop over Shelves() and feed each shelf the JSON text SampleOf picks for it, so one body covers
 * every kind of stored value. Throughout, an absent table and a present but empty one are
 * different states: both have size 0, and IsNil tells them apart. The document tests then send
 * whole states through EncodeDocument and DecodeDocument.
 */
#include "outputs/state/shelves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "base/time.h"
#include "outputs/state/testing/values.h"

namespace kesh::outputs {
namespace {

using testing_values::Same;

bool AlwaysMade(std::string_view name) {
  return std::find(kAlwaysMade.begin(), kAlwaysMade.end(), name) != kAlwaysMade.end();
}

// One stored value of each shelf's kind.
std::string SampleOf(std::string_view shelf) {
  // A shelf missing from this map is taken for a record shelf. A new shelf of any other kind
  // therefore needs an entry here, or the tests hand it an object it cannot hold.
  static const std::map<std::string_view, std::string> kinds = {
      {"repository_counted", "true"},        {"spawn_counted", "true"},
      {"subagent_counted", "true"},          {"claim_counted", "true"},
      {"pr_backfill_done", "true"},          {"repository_entries_version", "1"},
      {"codex_spawn_version", "1"},          {"subagent_runs", "3"},
      {"reviewed", R"("2026-05-01T09:30:00.5Z")"},
      {"subagent_first_at", R"("2026-05-01T09:30:00Z")"},
      {"pr_asked", R"("2026-05-01T09:30:01Z")"},
      {"pr_alias", R"("https://github.com/a/b/pull/1")"},
      {"pr_unverified", R"("no such pull request")"},
      {"pr_transitions", R"([{"from":"","to":"open","at":"2026-05-01T09:30:00Z"}])"},
  };
  auto it = kinds.find(shelf);
  if (it != kinds.end()) return it->second;
  // One object serves every record shelf: a member a record lacks is ignored.
  return R"({"at":"2026-05-01T09:30:00Z","title":"x"})";
}

TEST(OutputsShelves, ListGivesOrderNamesAndLookup) {
  const auto& list = Shelves();
  // These positions pin the order of the list, which the document test below also sees: the first
  // shelf is the first member written.
  EXPECT_EQ(list.front()->Name(), "pr_observation_repairs");
  EXPECT_EQ(list[7]->Name(), "announced");
  EXPECT_EQ(list[26]->Name(), "prs");
  EXPECT_EQ(list.back()->Name(), "pr_backfill_done");
  std::set<std::string_view> names;
  for (const Shelf* sh : list) {
    names.insert(sh->Name());
    EXPECT_EQ(ShelfByName(sh->Name()), sh);
  }
  // The set drops duplicates, so two shelves with the same name would leave it short of
  // kShelfCount.
  EXPECT_EQ(names.size(), kShelfCount);
  EXPECT_EQ(ShelfByName("outputs"), nullptr);
}

TEST(OutputsShelves, FreshStateHasOnlyTheAlwaysMadeShelves) {
  State s = NewState();
  for (const Shelf* sh : Shelves()) {
    SCOPED_TRACE(sh->Name());
    // Size is 0 either way, so only IsNil shows which tables NewState made.
    EXPECT_EQ(sh->IsNil(s), !AlwaysMade(sh->Name()));
    EXPECT_EQ(sh->Size(s), 0u);
  }
  // Meta values are JSON texts, which is why the times carry their own quotes. Comparing whole
  // maps also catches an extra key.
  const std::map<std::string, std::string> want = {
      {"version", "4"},
      {"pr_refs_repaired", "false"},
      {"pr_backfilled_at", R"("0001-01-01T00:00:00Z")"},
      {"pr_backfill_from", R"("0001-01-01T00:00:00Z")"},
  };
  EXPECT_EQ(MetaOf(s), want);
}

TEST(OutputsShelves, PutOfAnEmptyObjectStoresAnEmptyRecord) {
  State s;
  int records = 0;
  for (const Shelf* sh : Shelves()) {
    SCOPED_TRACE(sh->Name());
    // The sample's first character tells the kind: records start with a brace, while the
    // transition list starts with a bracket and is skipped.
    if (!SampleOf(sh->Name()).starts_with("{")) continue;
    ASSERT_TRUE(sh->Put(s, "k", "{}"));
    auto [v, found] = sh->Get(s, "k");
    ASSERT_TRUE(found);
    std::visit(
        [&](const auto& x) {
          // Only values that can be dereferenced, the record pointers, take this branch; a bool,
          // number, string or time lands in the failure below.
          if constexpr (requires { *x; }) {
            using R = std::decay_t<decltype(*x)>;
            // Inside the lambda a failed ASSERT leaves only the lambda, so the loop goes on and
            // the count below falls short as well.
            ASSERT_NE(x, nullptr);
            EXPECT_TRUE(*x == R{});
            ++records;
          } else {
            ADD_FAILURE() << "not a record shelf";
          }
        },
        v);
  }
  // Guards against the filter skipping shelves unnoticed. These 20 and the 14 entries in
  // SampleOf's map make 34; a new record shelf raises this number.
  EXPECT_EQ(records, 20);
}

TEST(OutputsShelves, PutOfBadTextStoresNothingAndNamesShelfAndKey) {
  for (const Shelf* sh : Shelves()) {
    SCOPED_TRACE(sh->Name());
    State s;
    // The quote in the key shows that the message escapes it: a"b appears as "a\"b".
    Status st = sh->Put(s, "a\"b", "{not json");
    ASSERT_FALSE(st);
    const std::string prefix = "outputs: decoding " + std::string(sh->Name()) + " \"a\\\"b\": ";
    EXPECT_TRUE(st.error().text().starts_with(prefix)) << st.error().text();
    // A failed Put must not leave an empty table behind, since that would turn an absent shelf
    // into a present one.
    EXPECT_TRUE(sh->IsNil(s));
    EXPECT_EQ(sh->Size(s), 0u);
  }
}

TEST(OutputsShelves, AbsentTableReadsEmptyAndCloneMakesItPresent) {
  for (const Shelf* sh : Shelves()) {
    SCOPED_TRACE(sh->Name());
    State src;
    int visits = 0;
    ASSERT_TRUE(sh->Each(src, [&](const std::string&, const ShelfValue&) {
      ++visits;
      return Ok();
    }));
    EXPECT_EQ(visits, 0);
    EXPECT_TRUE(sh->IsNil(src));
    EXPECT_FALSE(sh->Get(src, "k").second);
    // Deleting from an absent table must not create it.
    sh->Del(src, "k");
    EXPECT_TRUE(sh->IsNil(src));

    State dst;
    // The old entry proves that CloneInto replaces the target's contents rather than merging into
    // them: the size drops from 1 to 0.
    ASSERT_TRUE(sh->Put(dst, "old", SampleOf(sh->Name())));
    sh->CloneInto(dst, src);
    EXPECT_FALSE(sh->IsNil(dst));
    EXPECT_EQ(sh->Size(dst), 0u);
  }
}

TEST(OutputsShelves, EveryShelfStoresVisitsClonesAndDeletes) {
  for (const Shelf* sh : Shelves()) {
    SCOPED_TRACE(sh->Name());
    State s;
    // Put takes JSON text and Set an already decoded value. Storing "b" before "a" lets the visit
    // below show key order rather than insertion order.
    ASSERT_TRUE(sh->Put(s, "b", SampleOf(sh->Name())));
    auto decoded = sh->Decode(SampleOf(sh->Name()));
    ASSERT_TRUE(decoded);
    sh->Set(s, "a", *decoded);
    // A value of another kind is not stored.
    const bool text = std::holds_alternative<std::string>(*decoded);
    sh->Set(s, "c", text ? ShelfValue(true) : ShelfValue(std::string("x")));
    EXPECT_EQ(sh->Size(s), 2u);

    std::vector<std::string> keys;
    ASSERT_TRUE(sh->Each(s, [&](const std::string& k, const ShelfValue& v) {
      keys.push_back(k);
      EXPECT_TRUE(Same(v, *decoded));
      return Ok();
    }));
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    // The visitor's failure comes back as the result of Each with its text unchanged.
    Status stop = sh->Each(s, [](const std::string&, const ShelfValue&) -> Status {
      return Fail(Code::kCancelled, "stop");
    });
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().text(), "stop");

    State copy;
    sh->CloneInto(copy, s);
    EXPECT_EQ(sh->Size(copy), 2u);
    // Removing from the source must not reach the clone, and deleting a key that is not there does
    // nothing: the source goes from 2 to 1 while the copy keeps 2.
    sh->Del(s, "a");
    sh->Del(s, "nothing");
    EXPECT_EQ(sh->Size(s), 1u);
    EXPECT_EQ(sh->Size(copy), 2u);
    sh->Clear(s);
    // Clear makes the table absent, not merely empty.
    EXPECT_TRUE(sh->IsNil(s));
  }
}

TEST(OutputsShelves, CloneSharesRecords) {
  State src = NewState();
  ASSERT_TRUE(ShelfByName("announced")->Put(src, "out_1", R"({"id":"out_1"})"));
  State dst;
  ShelfByName("announced")->CloneInto(dst, src);
  // Compares addresses, not contents: the clone has its own entries but points to the same record
  // objects, so a record altered in place would change in both states.
  EXPECT_EQ(dst.Announced->at("out_1").get(), src.Announced->at("out_1").get());
}

TEST(OutputsShelves, CopiesShareATableUntilOneOfThemChangesIt) {
  using M = std::map<std::string, int, std::less<>>;
  struct Case {
    const char* name;
    bool change_copy;  // else the source changes
  } cases[] = {{"the copy changes", true}, {"the source changes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTable<M> src = M{{"a", 1}};
    SharedTable<M> copy = src;
    EXPECT_EQ(copy.get(), src.get());
    // Reads through const objects leave the map shared.
    EXPECT_EQ(std::as_const(copy)->at("a"), 1);
    EXPECT_EQ(copy.get(), src.get());

    // Each row changes one handle and watches the other. The watched one is a const reference, so
    // reading it cannot itself split the map.
    SharedTable<M>& changed = c.change_copy ? copy : src;
    const SharedTable<M>& other = c.change_copy ? src : copy;
    // Access through a non-const handle is what splits a shared map: the changed side becomes {a,
    // b} and the other stays {a}.
    changed->insert_or_assign("b", 2);
    EXPECT_NE(changed.get(), other.get());
    EXPECT_EQ(other->size(), 1u) << "a change reached the other copy";
    EXPECT_EQ(changed->size(), 2u);
    // Changed once, the map is its own: the next change is made in place.
    const M* own = changed.get();
    (*changed)["c"] = 3;
    EXPECT_EQ(changed.get(), own);
  }

  SharedTable<M> frozen = M{};
  const M* before = frozen.get();
  // Nobody else shares this map, yet after Freeze the next change must still go to a new one. The
  // old address is only compared, never followed.
  frozen.Freeze();
  frozen->emplace("x", 1);
  EXPECT_NE(frozen.get(), before);

  SharedTable<M> absent;
  EXPECT_FALSE(absent.has_value());
  // Equality keeps absent and empty apart too; emplace without arguments turns the first into the
  // second.
  EXPECT_EQ(absent, SharedTable<M>(std::nullopt));
  EXPECT_FALSE(absent == SharedTable<M>(M{}));
  absent.emplace();
  EXPECT_TRUE(absent && absent->empty());
}

TEST(OutputsShelves, MetaRoundTripsAndIgnoresOtherKeys) {
  State from = NewState();
  from.Version = 3;
  from.PRRefsRepaired = true;
  // 1500 ns is .000001500 s; the text drops trailing zeros and reads .0000015.
  from.PRBackfilledAt = FromCivil(2026, 5, 1, 9, 30, 0) + std::chrono::nanoseconds(1500);
  from.PRBackfillFrom = FromCivil(2026, 4, 1);
  State to;
  for (const auto& [k, v] : MetaOf(from)) ASSERT_TRUE(SetMeta(to, k, v)) << k;
  EXPECT_EQ(MetaOf(to), MetaOf(from));
  EXPECT_EQ(MetaOf(from).at("pr_backfilled_at"), R"("2026-05-01T09:30:00.0000015Z")");

  State before = to;
  EXPECT_TRUE(SetMeta(to, "imported", R"("2026-01-01T00:00:00Z")"));
  // An unknown key succeeds without its value being parsed, so even text that is not JSON passes
  // and changes nothing.
  EXPECT_TRUE(SetMeta(to, "other", "not json"));
  EXPECT_EQ(MetaOf(to), MetaOf(before));

  Status bad = SetMeta(to, "version", R"("four")");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("outputs: decoding meta version: json: cannot "
                                             "unmarshal string"))
      << bad.error().text();
}

TEST(OutputsShelves, MarksCollectKeysAndWholeShelves) {
  State s;
  EXPECT_FALSE(s.marks.has_value());
  s.Declare();
  ASSERT_TRUE(s.marks.has_value());
  EXPECT_TRUE(s.marks->empty());

  s.Mark("prs", "b");
  s.Mark("prs", "a");
  s.Mark("prs", "a");
  // Keys are kept sorted and once each, so marking b, a, a gives {a, b}.
  EXPECT_EQ(s.marks->at("prs"), (ShelfMark{false, {"a", "b"}}));
  // An empty key stands for the whole shelf.
  s.Mark("steps", "");
  EXPECT_EQ(s.marks->at("steps"), (ShelfMark{true, {}}));
  // Marking the whole shelf drops the keys collected so far, and a later key adds nothing because
  // the shelf mark already covers it.
  s.MarkShelf("prs");
  s.Mark("prs", "c");
  EXPECT_EQ(s.marks->at("prs"), (ShelfMark{true, {}}));
}

// A state with one entry on every shelf and every meta value set.
State Filled() {
  State s = NewState();
  for (const Shelf* sh : Shelves()) {
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a State.
    EXPECT_TRUE(sh->Put(s, "k", SampleOf(sh->Name()))) << sh->Name();
  }
  // These differ from the defaults, so a value lost on the way through the document shows up.
  s.Version = 3;
  s.PRRefsRepaired = true;
  s.PRBackfilledAt = FromCivil(2026, 5, 1, 9, 30, 0);
  s.PRBackfillFrom = FromCivil(2026, 4, 1);
  return s;
}

TEST(OutputsDocument, WholeStateRoundTrips) {
  State s = Filled();
  auto doc = EncodeDocument(s);
  ASSERT_TRUE(doc) << doc.error().text();
  State back;
  ASSERT_TRUE(DecodeDocument(*doc, back)) << *doc;
  for (const Shelf* sh : Shelves()) {
    SCOPED_TRACE(sh->Name());
    ASSERT_EQ(sh->Size(back), 1u);
    // Decoding builds new records, so the comparison has to go by contents and not by pointer.
    EXPECT_TRUE(Same(sh->Get(back, "k").first, sh->Get(s, "k").first));
  }
  EXPECT_EQ(MetaOf(back), MetaOf(s));
  // Under their stored names, in field order.
  EXPECT_TRUE(doc->starts_with(R"({"pr_observation_repairs":{"k":{)")) << *doc;
  // The joined text also pins that version stands directly before announced, in the midst of the
  // shelves.
  EXPECT_LT(doc->find(R"("version":3,"announced":)"), doc->find(R"("known_carts":)"));
  EXPECT_LT(doc->find(R"("pr_unverified":)"), doc->find(R"("pr_refs_repaired":true,"pr_asked":)"));
  EXPECT_TRUE(doc->ends_with(R"("pr_backfilled_at":"2026-05-01T09:30:00Z",)"
                             R"("pr_backfill_from":"2026-04-01T00:00:00Z",)"
                             R"("pr_backfill_done":{"k":true}})"))
      << *doc;
}

TEST(OutputsDocument, EmptyAndAbsentShelves) {
  struct Case {
    std::string what;
    State state;
    std::string want;
  };
  State absent;
  State fresh = NewState();
  State emptied = NewState();
  // An empty steps table is left out of the document just like an absent one. Announced and
  // detected are written regardless, as null when absent and {} when empty.
  emptied.Steps.emplace();
  emptied.Announced.reset();
  const std::vector<Case> cases = {
      {"absent", absent,
       R"({"version":0,"announced":null,"detected":null,)"
       R"("pr_backfilled_at":"0001-01-01T00:00:00Z","pr_backfill_from":"0001-01-01T00:00:00Z"})"},
      {"fresh", fresh,
       R"({"version":4,"announced":{},"detected":{},)"
       R"("pr_backfilled_at":"0001-01-01T00:00:00Z","pr_backfill_from":"0001-01-01T00:00:00Z"})"},
      {"present but empty steps", emptied,
       R"({"version":4,"announced":null,"detected":{},)"
       R"("pr_backfilled_at":"0001-01-01T00:00:00Z","pr_backfill_from":"0001-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = EncodeDocument(c.state);
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc, c.want);
  }
}

TEST(OutputsDocument, NullTableBecomesAbsentAndOthersStay) {
  State s = NewState();
  // Decodes over a state that already has contents: null removes a table, a member not mentioned
  // stays as it was, and "Version" matches despite its capital.
  ASSERT_TRUE(DecodeDocument(R"({"announced":null,"Version":3,"steps":{"k":{"text":"t"}}})", s));
  EXPECT_FALSE(s.Announced.has_value());
  EXPECT_TRUE(s.Detected.has_value());
  EXPECT_EQ(s.Version, 3);
  ASSERT_TRUE(s.Steps.has_value());
  EXPECT_EQ(s.Steps->at("k")->Text, "t");

  Status bad = DecodeDocument(R"({"prs":{"k":{"state":1}}})", s);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("PRState.prs.state of type string"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace kesh::outputs
