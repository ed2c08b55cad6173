/*
 * Checks how a topic's change key, a JSON text, is split into records, compared with another key
 * and turned into the topics to mark. Two keys are compared by MovedFields, either as raw texts or
 * as the KeyFields that KeptFieldsOf builds and holds by topic in a FastInputs; several tests run
 * both ways and want the same answer. TopicFields adds to the moved names what a topic works out
 * for itself, and DerivedMarks follows the catalog's edges from those names to the topics to mark.
 * The edges also decide which names are worth keeping, through AskedFields and MovedFieldsMatter.
 */
#include "engine/change_keys.h"

#include <gtest/gtest.h>

#include "daemon/testing/engine_features.h"
#include "engine/assembly/fast_inputs.h"
#include "topics/team/team.h"

#include "wire/topics_sessions.h"

namespace kesh::engine {
namespace {

using Fields = std::set<std::string, std::less<>>;

// An empty TopicValue and one holding a null record pointer have the same key, so a topic going
// from one to the other shows no change.
TEST(ChangeKeyOf, AbsentIsNull) {
  EXPECT_EQ(ChangeKeyOf(wire::TopicValue()), "null");
  EXPECT_EQ(ChangeKeyOf(wire::TopicValue::Of(std::shared_ptr<const wire::Sessions>())), "null");
}

TEST(RecordsOf, TellsCollectionsAndIds) {
  struct Case {
    std::string raw;
    bool is;
    std::vector<std::string> ids;
  };
  // Ids are kept as raw JSON, so the text id a is "a" with its quotes while a numeric key is a
  // bare 1. A record with none of id, key or name is known by its position, and a record of an
  // object by its unquoted member name. One entry that is not an object spoils the whole
  // collection, and an empty list or object is not a collection either.
  for (const Case& c : std::vector<Case>{
           {R"([{"id":"a"},{"id":"b"}])", true, {"\"a\"", "\"b\""}},
           {R"([{"key":1,"name":"x"},{"name":"y"}])", true, {"\"y\"", "1"}},
           {R"([{"x":1},{"x":2}])", true, {"0", "1"}},
           {R"({"p":{"a":1},"q":{}})", true, {"p", "q"}},
           {R"({"p":{"a":1},"q":3})", false, {}},
           {R"([{"id":"a"},3])", false, {}},
           {"[]", false, {}},
           {"{}", false, {}},
           {"3", false, {}},
           {"null", false, {}},
           {"", false, {}},
       }) {
    SCOPED_TRACE(c.raw);
    auto [recs, is] = RecordsOf(c.raw);
    EXPECT_EQ(is, c.is);
    std::vector<std::string> ids;
    // The ids come out in sorted order, not in the order of the text. In the key-or-name case the
    // record with key 1 comes first in the input, yet "y" is expected first, because a quote sorts
    // before a digit.
    for (const auto& [id, _] : recs) ids.push_back(id);
    EXPECT_EQ(ids, c.ids);
  }
}

// A moved member inside a record is told by the member's own name, whichever record it sits in. A
// change in which records exist is told as "#rows", whatever the list itself is called: the cases
// with lists named v and m expect it too.
TEST(MovedFields, Table) {
  const std::string base =
      R"({"rows":[{"id":"a","status":"idle"},{"id":"b","status":"idle"}],"total":2})";
  struct Case {
    std::string name, a, b;
    Fields want;
  };
  // In the front insert the records have no ids, so positions are compared: position 0 goes from x
  // to w and position 1 from y to x, which moves s, and position 2 is new, which adds "#rows".
  // Added or dropped records do not report their own members, so going from null gives "#rows" and
  // total but not status. An undecodable key counts as one with no members.
  for (
      const Case& c : std::vector<Case>{
          {"equal", base, base, {}},
          {"one record's status",
           base,
           R"({"rows":[{"id":"a","status":"idle"},{"id":"b","status":"working"}],"total":2})",
           {"status"}},
          {"a record added",
           base,
           R"({"rows":[{"id":"a","status":"idle"},{"id":"b","status":"idle"},{"id":"c","status":"idle"}],"total":2})",
           {"#rows"}},
          {"a record dropped",
           base,
           R"({"rows":[{"id":"a","status":"idle"}],"total":2})",
           {"#rows"}},
          {"a member on one side only",
           base,
           R"({"rows":[{"id":"a","status":"idle","live":true},{"id":"b","status":"idle"}],"total":2})",
           {"live"}},
          {"a top-level number",
           base,
           R"({"rows":[{"id":"a","status":"idle"},{"id":"b","status":"idle"}],"total":3})",
           {"total"}},
          {"from null", "null", base, {"#rows", "total"}},
          {"to null", base, "null", {"#rows", "total"}},
          {"an undecodable key", "{oops", R"({"window":5})", {"window"}},
          {"positions shift on an insert at the front",
           R"({"rows":[{"s":"x"},{"s":"y"}]})",
           R"({"rows":[{"s":"w"},{"s":"x"},{"s":"y"}]})",
           {"s", "#rows"}},
          {"a list emptied", base, R"({"rows":[],"total":2})", {"#rows"}},
          {"a scalar became a list", R"({"v":1})", R"({"v":[{"id":"a"}]})", {"#rows"}},
          {"of a name given twice the later stands", R"({"rows":[{"id":"a","s":1,"s":2}]})",
           R"({"rows":[{"id":"a","s":2}]})", {}},
          {"of an id given twice the later stands", R"({"rows":[{"id":"a","s":1},{"id":"a","s":2}]})",
           R"({"rows":[{"id":"a","s":2}]})", {}},
          {"records of an object by member name", R"({"m":{"p":{"a":1},"q":{"a":1}}})",
           R"({"m":{"p":{"a":2},"r":{"a":1}}})", {"a", "#rows"}},
      }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MovedFields(c.a, c.b), c.want);
  }
}

// The kept fields read the key's own bytes at the places the reader found
// them: white space before the value, or a text the reader mends (an
// invalid byte read as U+FFFD), must not shift what is compared.
TEST(MovedFields, KeptFieldsReadTheirOwnKey) {
  struct Case {
    const char* name;
    std::string a, b;
    Fields want;
  };
  // The first key has three bytes of white space before its brace. In the second, the invalid byte
  // is one byte in the key but three once read as U+FFFD, so places counted in the mended text
  // would be two bytes off for r and z behind it.
  for (const Case& c : std::vector<Case>{
           {"leading space", " \n {\"a\":1,\"r\":[{\"id\":\"x\",\"v\":2}]}",
            R"({"a":1,"r":[{"id":"x","v":3}]})", {"v"}},
           {"mended byte", "{\"a\":\"\xff\",\"r\":[{\"id\":\"x\",\"v\":2}],\"z\":1}",
            "{\"a\":\"\xff\",\"r\":[{\"id\":\"x\",\"v\":2}],\"z\":2}", {"z"}},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty FastInputs, so no fields held for an earlier case can answer
    // for this one.
    FastInputs f;
    // Both keys are held under one topic at the same time. Building b must not push a out, as the
    // last check of the loop asks for a again and wants the same pointer.
    auto a = KeptFieldsOf(f, "sessions", std::make_shared<const std::string>(c.a));
    auto b = KeptFieldsOf(f, "sessions", std::make_shared<const std::string>(c.b));
    // The two forms must agree: the kept fields are a shorter way to the answer that the raw texts
    // give.
    EXPECT_EQ(MovedFields(*a, *b), c.want);
    EXPECT_EQ(MovedFields(c.a, c.b), c.want);
    // Asked again for the same text, the kept fields are given back.
    EXPECT_EQ(KeptFieldsOf(f, "sessions", c.a), a);
  }
}

// Kept with the asked names only, a record still takes its id from a member
// not asked about, and what moved is told for the asked names alone.
TEST(MovedFields, KeptFieldsHoldOnlyTheAskedNames) {
  // "key" is asked for although it can also serve as a record's id, while id and name are not
  // asked for. The cases can so tell an id used to match records from a field that is compared.
  const AskedNames asked{"v", "key"};
  struct Case {
    const char* name;
    std::string a, b;
    Fields want;
  };
  // Matching goes by id before any field is compared. Swapping the records p and q moves nothing,
  // and a key going from k to j is one record gone and another come, so "#rows" and not "key".
  // Without ids, position 0 differs in the unasked w alone, and position 1 moves v from 1 to 3.
  for (const Case& c : std::vector<Case>{
           {"asked field", R"({"r":[{"id":"x","v":1,"w":1}]})", R"({"r":[{"id":"x","v":2,"w":1}]})", {"v"}},
           {"unasked field", R"({"r":[{"id":"x","v":1,"w":1}]})", R"({"r":[{"id":"x","v":1,"w":2}]})", {}},
           {"id not asked", R"({"r":[{"id":"x","v":1}]})", R"({"r":[{"id":"y","v":1}]})", {"#rows"}},
           {"by name", R"({"r":[{"name":"p","v":1},{"name":"q","v":2}]})",
            R"({"r":[{"name":"q","v":2},{"name":"p","v":1}]})", {}},
           {"an asked id", R"({"r":[{"key":"k","v":1}]})", R"({"r":[{"key":"j","v":1}]})", {"#rows"}},
           {"by position", R"({"r":[{"v":1,"w":1},{"v":1}]})", R"({"r":[{"v":1,"w":2},{"v":3}]})", {"v"}},
           {"top level", R"({"r":[{"id":"x"}],"t":1})", R"({"r":[{"id":"x"}],"t":2})", {"t"}},
       }) {
    SCOPED_TRACE(c.name);
    FastInputs f;
    auto a = KeptFieldsOf(f, "sessions", std::make_shared<const std::string>(c.a), nullptr, &asked);
    auto b = KeptFieldsOf(f, "sessions", std::make_shared<const std::string>(c.b), nullptr, &asked);
    EXPECT_EQ(MovedFields(*a, *b), c.want);
    // What the whole keys tell, less the names not asked.
    Fields whole = MovedFields(c.a, c.b);
    // "#rows" and the top-level t stay in the expected set although neither is asked for: the
    // asked names narrow the members of records, not the row marker or the top level.
    std::erase_if(whole, [&](const std::string& n) { return n != "#rows" && n != "t" && !asked.contains(n); });
    EXPECT_EQ(whole, c.want);
    // Equal answers would not show that unasked fields were stored and merely skipped, so the
    // stored records themselves are walked. A stored field holds an index into the names of its
    // KeyFields, not the name.
    for (const auto& [_, m] : b->members) {
      for (uint32_t r : m.records) {
        // Fields is a cursor over one record: Next fills in the field and returns false once the
        // record has no more.
        KeyFields::Fields fields(*b, r);
        for (KeyFields::Field field; fields.Next(field);) EXPECT_TRUE(asked.contains(b->names[field.name]));
      }
    }
  }
}

// The kept fields own what they compare: they are read right from a key
// that is let go (its bytes overwritten) before they are compared, and they
// keep the asked texts alone (a long one by its digest), not a long text no
// one asks about.
TEST(MovedFields, KeptFieldsOutliveTheirKey) {
  const AskedNames asked{"v"};
  // At 4096 bytes, one copy of this text in the kept fields would break the 64-byte bound checked
  // below.
  const std::string brief(4096, 'b');
  struct Case {
    const char* name;
    std::string a, b;
    Fields want;
  };
  // The long asked texts that end in 1 and 2 differ in their last byte alone, so a digest of just
  // the beginning would miss the move. In the short-for-long case the second text is the first
  // with one character added, so agreeing on the common part must not count as equal.
  for (const Case& c : std::vector<Case>{
           {"asked field", R"({"r":[{"id":"x","v":1,"w":")" + brief + R"("}]})",
            R"({"r":[{"id":"x","v":2,"w":")" + brief + R"("}]})", {"v"}},
           {"row ids", R"({"r":[{"id":"x","v":1},{"id":"y","v":1}]})", R"({"r":[{"id":"x","v":1},{"id":"z","v":1}]})",
            {"#rows"}},
           {"object ids", R"({"r":{"p":{"v":1},"q":{"v":1}}})", R"({"r":{"p":{"v":1},"q":{"v":3}}})", {"v"}},
           {"top level", R"({"r":[{"id":"x"}],"t":")" + brief + R"("})", R"({"r":[{"id":"x"}],"t":")" + brief + R"(!"})",
            {"t"}},
           {"same", R"({"r":[{"id":"x","v":1}],"t":1})", R"({"r":[{"id":"x","v":1}],"t":1})", {}},
           {"long asked field, last byte", R"({"r":[{"id":"x","v":")" + brief + R"(1"}]})",
            R"({"r":[{"id":"x","v":")" + brief + R"(2"}]})", {"v"}},
           {"long asked field, same", R"({"r":[{"id":"x","v":")" + brief + R"("},{"id":"y","v":"ab"}]})",
            R"({"r":[{"id":"x","v":")" + brief + R"("},{"id":"y","v":"ab"}]})", {}},
           {"short for long", R"({"r":[{"id":"x","v":"0123456789abcdef"}]})",
            R"({"r":[{"id":"x","v":"0123456789abcdef0"}]})", {"v"}},
       }) {
    SCOPED_TRACE(c.name);
    FastInputs f;
    // The test keeps its own non-const pointer to each key, as KeptFieldsOf takes a pointer to
    // const and the bytes have to be overwritten afterwards.
    auto ka = std::make_shared<std::string>(c.a);
    auto kb = std::make_shared<std::string>(c.b);
    auto a = KeptFieldsOf(f, "sessions", std::shared_ptr<const std::string>(ka), nullptr, &asked);
    auto b = KeptFieldsOf(f, "sessions", std::shared_ptr<const std::string>(kb), nullptr, &asked);
    // Both keys are filled with the same character. Kept fields that still pointed into them would
    // compare equal, and the cases that expect a move would fail.
    std::fill(ka->begin(), ka->end(), '#');
    std::fill(kb->begin(), kb->end(), '#');
    EXPECT_EQ(MovedFields(*a, *b), c.want);
    // The bound holds in every case, including those whose key is over 4096 bytes long, so the
    // kept size follows what is asked and not the size of the key.
    EXPECT_LT(a->kept.size(), 64u);
    // No run of the long text may remain, even where the long text is the asked field itself.
    EXPECT_EQ(a->kept.find("bbbb"), std::string::npos);
  }
}

// A record's sizes and name indexes are kept in as few bytes as they need:
// an id, a text or a name index past what one byte holds reads back whole,
// and what moved is told as over the whole keys.
TEST(MovedFields, KeptFieldsPastOneByteCounts) {
  // 300 characters is past 255, the largest count that one byte can hold.
  const std::string long_id(300, 'i');
  std::string wide_a = R"({"r":[{"id":"x")", wide_b = wide_a;
  // Builds one record with the members n0 to n199 after its id. The two keys differ at n150 alone,
  // where the first has 150 and the second 0. With id in front, n150 is the record's 152nd member.
  for (int i = 0; i < 200; ++i) {
    wide_a += ",\"n" + std::to_string(i) + "\":" + std::to_string(i);
    wide_b += ",\"n" + std::to_string(i) + "\":" + std::to_string(i == 150 ? 0 : i);
  }
  wide_a += "}]}";
  wide_b += "}]}";
  struct Case {
    const char* name;
    std::string a, b;
    Fields want;
  };
  // The long id that grows by one character must read as another record, giving "#rows"; a size
  // cut to one byte or a shortened id could take the two for the same. The 200 and 201 character
  // texts do the same for a field's value.
  for (const Case& c : std::vector<Case>{
           {"long id, same", R"({"r":[{"id":")" + long_id + R"(","v":1},{"id":"y","v":2}]})",
            R"({"r":[{"id":")" + long_id + R"(","v":1},{"id":"y","v":2}]})", {}},
           {"long id, field moved", R"({"r":[{"id":")" + long_id + R"(","v":1},{"id":"y","v":2}]})",
            R"({"r":[{"id":")" + long_id + R"(","v":3},{"id":"y","v":2}]})", {"v"}},
           {"long id, one byte longer", R"({"r":[{"id":")" + long_id + R"(","v":1}]})",
            R"({"r":[{"id":")" + long_id + R"(i","v":1}]})", {"#rows"}},
           {"long text, size past a byte", R"({"r":[{"id":"x","v":")" + std::string(200, 'a') + R"("}]})",
            R"({"r":[{"id":"x","v":")" + std::string(201, 'a') + R"("}]})", {"v"}},
           {"a name past the 128th", wide_a, wide_b, {"n150"}},
       }) {
    SCOPED_TRACE(c.name);
    FastInputs f;
    auto a = KeptFieldsOf(f, "sessions", std::make_shared<const std::string>(c.a));
    auto b = KeptFieldsOf(f, "sessions", std::make_shared<const std::string>(c.b));
    EXPECT_EQ(MovedFields(*a, *b), c.want);
    // Compared in both directions, as which key is the old one must not change the set of names.
    EXPECT_EQ(MovedFields(*b, *a), c.want);
    // Each record reads back its id and every field it was given, as the
    // whole key's records hold them.
    ASSERT_TRUE(a->members.contains("r"));
    const KeyFields::Member& m = a->members.at("r");
    ASSERT_TRUE(m.collection);
    // The list alone, as every key here is {"r":[…]}.
    const std::string list = c.a.substr(5, c.a.size() - 6);
    // The list begins at byte 5, just past {"r":, and the final brace is dropped as well, so its
    // length is the key's size less 6.
    const RawRecords raw = RecordsOf(list).first;
    ASSERT_TRUE(RecordsOf(list).second);
    std::vector<std::string> ids, want_ids;
    size_t fields = 0, want_fields = 0;
    for (uint32_t r : m.records) {
      ids.emplace_back(a->Id(r));
      // This has to stop the test rather than just note a failure, since raw.at below throws for
      // an id that is not there.
      ASSERT_TRUE(raw.contains(ids.back())) << ids.back();
      KeyFields::Fields read(*a, r);
      for (KeyFields::Field field; read.Next(field);) {
        // The index is checked against the table of names before it is used, as a misread index
        // would read past the end of the table.
        ASSERT_LT(field.name, a->names.size());
        EXPECT_TRUE(raw.at(ids.back()).contains(a->names[field.name]));
        // The check above catches a field that should not be there; the count catches one that was
        // lost. For the wide key both counts have to reach 201, the id and n0 to n199.
        ++fields;
      }
    }
    for (const auto& [id, rec] : raw) {
      want_ids.push_back(id);
      want_fields += rec.size();
    }
    // The order is compared too: the kept records must follow the sorted id order in which
    // RecordsOf gives them.
    EXPECT_EQ(ids, want_ids);
    EXPECT_EQ(fields, want_fields);
  }
}

// The sessions' kept fields are read by the names the edges ask, and the
// agents' rows read whether a session's agent or key moved from the same.
TEST(AskedFields, HoldWhatTheReadersAsk) {
  const auto catalog = Contract();
  // The names are worked out from the catalog, so an edge that starts to ask for another sessions
  // field changes this set, and with it what is kept of each key.
  const AskedNames sessions = AskedFields(*catalog, "sessions");
  for (const char* name : {"status", "agent", "key", "ended_at", "cwd"}) EXPECT_TRUE(sessions.contains(name)) << name;
  EXPECT_FALSE(sessions.contains("*"));
  EXPECT_FALSE(sessions.contains("brief"));
  // An empty set goes with a topic whose moved fields do not matter; the MovedFieldsMatter test
  // below expects false for work.
  EXPECT_TRUE(AskedFields(*catalog, "work").empty());
}

// Once a comparison is made only the new key's fields are kept: the old
// key is never the old one of a later pass.
TEST(MovedFields, KeepFieldsOfOnlyLetsTheOthersGo) {
  FastInputs f;
  auto a = std::make_shared<const std::string>(R"({"r":[{"id":"x","v":1}]})");
  auto b = std::make_shared<const std::string>(R"({"r":[{"id":"x","v":2}]})");
  // A weak pointer, so that the test does not itself keep the old fields alive. Once it expires,
  // the FastInputs has let them go.
  std::weak_ptr<const KeyFields> old = KeptFieldsOf(f, "sessions", a);
  std::shared_ptr<const KeyFields> kept = KeptFieldsOf(f, "sessions", b);
  ASSERT_FALSE(old.expired());
  // The key is passed as a fresh copy of the text: what is to stay is found by its content, not by
  // the address of the string it was built from.
  KeepFieldsOfOnly(f, "sessions", std::string(*b));
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(KeptFieldsOf(f, "sessions", b), kept);
  // The fields of a were let go above, so nothing held matches this text. The fields of b go as
  // well, and the topic's entry is removed rather than left empty.
  KeepFieldsOfOnly(f, "sessions", *a);
  EXPECT_FALSE(f.key_fields.contains("sessions"));
}

// A record held again is the held value itself, whose key is worked out
// once; another record is a value of its own.
TEST(FastInputsValueOf, SharesTheHeldValueOfTheSameRecord) {
  FastInputs f;
  auto a = std::make_shared<const wire::Sessions>(wire::Sessions{.total = 1});
  f.Hold(a);
  Result<std::shared_ptr<const std::string>> held_key = f.HeldValue("sessions").SharedChangeKey();
  ASSERT_TRUE(held_key);
  // The pointers are compared and not the texts, which would be equal even if the key had been
  // worked out twice.
  Result<std::shared_ptr<const std::string>> again = f.ValueOf(a).SharedChangeKey();
  ASSERT_TRUE(again);
  EXPECT_EQ(held_key->get(), again->get());
  // A copy with equal contents at another address. It gets a key string of its own with the same
  // text, so sharing goes by the record's identity and not by its value.
  auto b = std::make_shared<const wire::Sessions>(*a);
  Result<std::shared_ptr<const std::string>> other = f.ValueOf(b).SharedChangeKey();
  ASSERT_TRUE(other);
  EXPECT_NE(held_key->get(), other->get());
  EXPECT_EQ(**held_key, **other);
  // Holding the same record a second time must not throw away the key already worked out.
  f.Hold(a);
  EXPECT_EQ(f.HeldValue("sessions").SharedChangeKey()->get(), held_key->get());
}

// An empty text stands for no plans waiting and "!" for a key that could not be read, so a broken
// key is not taken for one without plans.
TEST(TopicFields, TeamPlansWaiting) {
  EXPECT_EQ(topics::team::KeyPlansWaiting("null"), "");
  EXPECT_EQ(topics::team::KeyPlansWaiting("{oops"), "!");
  EXPECT_EQ(topics::team::KeyPlansWaiting(R"({"team":"x"})"), "");
  // An undecodable team key always differs from a decodable one; two
  // undecodable ones agree.
  EXPECT_EQ(TopicFields(*Contract(), "team", "{oops", R"({"team":"x"})"),
            (Fields{"#team_plans_waiting", "team"}));
  // The two broken texts differ, but both have no readable members and the same "!" for the
  // waiting plans, so nothing is told as moved.
  EXPECT_EQ(TopicFields(*Contract(), "team", "{oops", "[oops"), Fields{});
  // The same pair of keys under another topic gives the plain field alone: the waiting plans are
  // worked out for the team topic.
  EXPECT_EQ(TopicFields(*Contract(), "scopes", "{oops", R"({"team":"x"})"), (Fields{"team"}));
}

TEST(TopicFields, TeamPlansWaitingMovesWithTheStepsNotTheirRows) {
  const std::string one =
      R"({"teams":[{"id":"t1","waiting_on_you":[{"task":"T-1","plan":{"row":"ana/m1/P-1","step":"s1","title":"Ship","repository":"acme/api"}}]}]})";
  // A second row on the same step, another text: the steps are the same.
  const std::string two =
      R"({"teams":[{"id":"t1","waiting_on_you":[{"task":"T-1","text":"now?","plan":{"row":"ana/m1/P-1","step":"s1","title":"Ship","repository":"acme/api"}},{"task":"T-2","plan":{"row":"ana/m1/P-1","step":"s1","title":"Ship","repository":"acme/api"}}]}]})";
  // Differs from the first key in the plan's step alone, s2 for s1.
  const std::string other =
      R"({"teams":[{"id":"t1","waiting_on_you":[{"task":"T-1","plan":{"row":"ana/m1/P-1","step":"s2","title":"Ship","repository":"acme/api"}}]}]})";
  // The length is given because the text has zero bytes inside, and a plain literal would stop at
  // the first one. It is 10 for the row, 1, 2 for the step, 1, 8 for the repository and 1 for the
  // line end, 23 in all. The title is not part of it.
  EXPECT_EQ(topics::team::KeyPlansWaiting(one), std::string("ana/m1/P-1\0s1\0acme/api\n", 23));
  EXPECT_EQ(topics::team::KeyPlansWaiting(one), topics::team::KeyPlansWaiting(two));
  // The whole set is not compared here: the record's own waiting_on_you text does differ between
  // these two keys. What counts is that the marker for the waiting plans stays out.
  EXPECT_FALSE(TopicFields(*Contract(), "team", one, two).contains("#team_plans_waiting"));
  EXPECT_TRUE(TopicFields(*Contract(), "team", one, other).contains("#team_plans_waiting"));
  // A plan that is not an object makes the result "!", while an entry with no plan at all is
  // passed over and leaves it empty.
  EXPECT_EQ(topics::team::KeyPlansWaiting(R"({"teams":[{"waiting_on_you":[{"plan":"x"}]}]})"), "!");
  EXPECT_EQ(topics::team::KeyPlansWaiting(R"({"teams":[{"waiting_on_you":[{"task":"T-1"}]}]})"), "");
}

TEST(DerivedMarks, SessionsStatusWithNothingHeld) {
  // The callback answers whether a topic is held. With nothing held, every topic reached goes to
  // marks and none to carried. Topics reached by more than one way are listed again, so
  // flowcharts, scopes, workspaces, work and runs stand twice, and the order is part of what is
  // checked.
  DerivedMarksResult r =
      DerivedMarks(*Contract(), "sessions", {"status"}, [](std::string_view) { return false; });
  EXPECT_EQ(r.marks, (std::vector<std::string>{"runs", "flowcharts", "scopes", "workspaces", "work",
                                               "flowcharts", "scopes", "workspaces", "work", "runs",
                                               "plans", "mirel", "explorations"}));
  EXPECT_TRUE(r.carried.empty());
}

TEST(DerivedMarks, RunsPlanWithWorkHeld) {
  DerivedMarksResult r =
      DerivedMarks(*Contract(), "runs", {"plan"}, [](std::string_view t) { return t == "work"; });
  // A held topic is reported in carried instead of marks: work is held here, so scopes alone is
  // left to mark.
  EXPECT_EQ(r.marks, (std::vector<std::string>{"scopes"}));
  EXPECT_EQ(r.carried, (std::vector<std::string>{"work"}));
}

TEST(DerivedMarks, EdgesWithoutMatchingFieldsAreNotFollowed) {
  // No callback is given here, and a null one must be accepted.
  DerivedMarksResult r = DerivedMarks(*Contract(), "agents", {"status"}, nullptr);
  EXPECT_EQ(r.marks, (std::vector<std::string>{"onboard"}));  // edge 29 only
  // With "#rows" health is marked besides onboard, so a status change and a change of the rows do
  // not reach the same topics.
  r = DerivedMarks(*Contract(), "agents", {"#rows"}, nullptr);
  EXPECT_EQ(r.marks, (std::vector<std::string>{"health", "onboard"}));
  r = DerivedMarks(*Contract(), "team", {"team"}, nullptr);
  EXPECT_TRUE(r.marks.empty());
  // A change of the team field marks nothing, and this one marks scopes. That is why TopicFields
  // works the waiting plans out as a name of their own.
  r = DerivedMarks(*Contract(), "team", {"#team_plans_waiting"}, nullptr);
  EXPECT_EQ(r.marks, (std::vector<std::string>{"scopes"}));
  r = DerivedMarks(*Contract(), "input:workRepos", {"*"}, nullptr);
  EXPECT_TRUE(r.marks.empty());
}

TEST(MovedFieldsMatter, OnlyWhereAnEdgeNamesFields) {
  const auto catalog = Contract();
  for (const auto& [topic, matters] : std::vector<std::pair<std::string, bool>>{
           {"work", false}, {"flowcharts", false}, {"watch", false}, {"spend", false},
           {"sessions", true}, {"agents", true}, {"runs", true}, {"plans", true}, {"team", true}}) {
    SCOPED_TRACE(topic);
    EXPECT_EQ(MovedFieldsMatter(*catalog, topic), matters);
  }
  // Where the fields do not matter, no set of them changes what is marked.
  const auto all = [](std::string_view) { return true; };
  // Goes through the whole catalog, so a topic added later is held to the same rule without being
  // listed here.
  for (std::string_view topic : catalog->Topics()) {
    if (MovedFieldsMatter(*catalog, topic)) continue;
    SCOPED_TRACE(topic);
    // The result for an empty set of fields is the measure. Every topic counts as held, so that
    // carried has a chance to differ as well.
    const DerivedMarksResult none = DerivedMarks(*catalog, topic, {}, all);
    // These names do steer edges of other topics, such as status for sessions and plan for runs,
    // so they would show an edge that looks at fields after all.
    for (const Fields& f : {Fields{"status"}, Fields{"#rows", "plan"}, Fields{"#team_plans_waiting", "state"}}) {
      const DerivedMarksResult r = DerivedMarks(*catalog, topic, f, all);
      EXPECT_EQ(r.marks, none.marks);
      EXPECT_EQ(r.carried, none.carried);
    }
  }
}

}  // namespace
}  // namespace kesh::engine
