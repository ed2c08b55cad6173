/*
 * Pins down how the JSON record layer writes and reads structs, by comparing whole output strings
 * and error texts byte for byte. Each struct gets a table through KESH_JSON_RECORD, which ties
 * members to keys and omit rules; Encode and the Decode family then work from that table. Enc
 * turns a value into text for the tests, and Filled builds the populated Row that several of them
 * share. Later tests bring their own records and codecs, declared just above them, for shadowed
 * keys, filtered decoding and caller context. Because the expected strings are exact, reordering a
 * table or changing a rule breaks them.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace kesh::json::rtest {

struct Tokens {
  int64_t input = 0;
  int64_t output = 0;
};
KESH_JSON_RECORD(Tokens, KESH_F(input, "input"), KESH_F(output, "output"));

struct Visibility {
  bool shown = false;
  std::string shown_because;
  std::string hidden_because;
};
// An empty reason leaves its key out, so {true, "why", ""} writes shown and shown_because but no
// hidden_because. The bool has no omit rule and is written even when false.
KESH_JSON_RECORD(Visibility,
                 KESH_F(shown, "shown"),
                 KESH_F(shown_because, "shown_because", kOmitEmpty),
                 KESH_F(hidden_because, "hidden_because", kOmitEmpty));

struct Row {
  std::string id;
  Visibility vis;
  std::vector<std::string> keys;
  std::vector<std::string> unplaced;
  std::vector<std::string> always;
  // Keeps three states apart: no list writes null, a present empty list writes [], and a filled
  // one writes its items. The plain vector in keys can't do this, as its empty state writes null.
  std::optional<std::vector<int>> maybe_list;
  std::map<std::string, int64_t> counts;
  std::optional<int64_t> threshold;
  std::shared_ptr<const Tokens> tokens;
  Tokens total;
  double ratio = 0;
  Raw data;
  int64_t big = 0;
  int8_t small = 0;
  bool flag = false;
};
// The order here is the order of the output, not that of the struct. KESH_INLINE(vis) writes the
// Visibility keys straight into the row, between id and keys, with no nested object.
KESH_JSON_RECORD(Row,
                 KESH_F(id, "id"),
                 KESH_INLINE(vis),
                 KESH_F(keys, "keys"),
                 KESH_F(unplaced, "unplaced", kOmitEmpty),
                 KESH_F(always, "always", kAlwaysArray),
                 KESH_F(maybe_list, "maybe_list"),
                 KESH_F(counts, "counts", kOmitEmpty),
                 KESH_F(threshold, "threshold", kOmitEmpty),
                 KESH_F(tokens, "tokens"),
                 KESH_F(total, "total"),
                 KESH_F(ratio, "ratio"),
                 KESH_F(data, "data", kOmitEmpty),
                 KESH_F(big, "big", kAsString),
                 KESH_F(small, "small", kOmitEmpty),
                 KESH_F(flag, "flag", kOmitZero));

// A type with its own encoding everywhere it appears (like the contract's
// revision: a number, or an object of numbers).
struct Rev {
  int64_t one = 0;
  // Being present, not being non-empty, is what selects the object form; one is then ignored on
  // encoding.
  std::optional<std::map<std::string, int64_t>> many;
};

// A member codec that refuses some values, like a status that breaks its
// rules.
struct CheckedState {
  using Type = std::string;
  static void Encode(Writer& w, const std::string& s) {
    if (s == "stalled") {
      // Encode returns nothing, so the refusal travels through the writer and comes out as the
      // failed Status of the whole encode. The return that follows keeps the refused value from
      // being written.
      w.Fail(Error(Code::kInvalidArgument, "wire: a \"stalled\" status must carry evidence"));
      return;
    }
    w.String(s);
  }
  static Status Decode(DecodeState& st, const Value& v, std::string& out) {
    // Null counts as success and leaves out untouched, so a state that was set before the decode
    // survives it.
    if (v.IsNull()) return Ok();
    auto s = v.String();
    // Only the type name is given here. The message the caller sees also carries the record and
    // key, as in "Line.state of type wire.State".
    if (!s) return Fail(st.TypeError(v, "wire.State"));
    out = *s;
    return Ok();
  }
};

struct Line {
  std::string type;
  Rev rev;
  std::string state;
  std::vector<Rev> revs;
};
// The codec for state is chosen per member with Use, while Rev brings its own codec wherever it
// appears, including as an item of revs. An empty state is dropped by kOmitEmpty.
KESH_JSON_RECORD(Line,
                 KESH_F(type, "type"),
                 KESH_F(rev, "rev"),
                 KESH_F(state, "state", Use<CheckedState>{}, kOmitEmpty),
                 KESH_F(revs, "revs", kOmitEmpty));

struct Quoted {
  std::string name;
  std::optional<bool> on;
  std::vector<Raw> parts;
};
// kAsString puts the JSON form of the value inside a JSON string: false becomes "false", and a
// string ends up quoted twice.
KESH_JSON_RECORD(Quoted,
                 KESH_F(name, "name", kAsString),
                 KESH_F(on, "on", kAsString),
                 KESH_F(parts, "parts", kOmitEmpty));

struct Outer {
  Tokens zero_or_not;
  std::vector<Row> rows;
};
// kOmitZero on a record looks at the record as a whole: tokens disappears only if both of its
// numbers are zero. The key differs from the member name.
KESH_JSON_RECORD(Outer, KESH_F(zero_or_not, "tokens", kOmitZero), KESH_F(rows, "rows"));

// Plain members under each omit rule, and members a record takes from its
// base, listed out of declaration order.
struct Plain {
  std::string s;
  bool b = false;
  int64_t i64 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  double d = 0;
};
KESH_JSON_RECORD(Plain,
                 KESH_F(s, "s", kOmitEmpty),
                 KESH_F(b, "b", kOmitEmpty),
                 KESH_F(i64, "i64", kOmitZero),
                 KESH_F(i32, "i32", kOmitEmpty),
                 KESH_F(u64, "u64", kOmitZero),
                 KESH_F(d, "d", kOmitZero));
struct PlainEmpty : Plain {
  double e = 0;
};
// This table stands on its own: b, i64, i32 and d are inherited but not listed, so they are
// neither written nor read. The omit rules of Plain's table don't carry over either, and s and u64
// have none here.
KESH_JSON_RECORD(PlainEmpty, KESH_F(e, "e", kOmitEmpty), KESH_F(s, "s"), KESH_F(u64, "u64"));
// With first in front, inner doesn't start at the address of Wrapped, so the inlined members, some
// of them from a base class, are reached through a nonzero offset.
struct Wrapped {
  int8_t first = 0;
  PlainEmpty inner;
};
KESH_JSON_RECORD(Wrapped, KESH_F(first, "first"), KESH_INLINE(inner));

}  // namespace kesh::json::rtest

// A specialization must be declared before anything instantiates Codec<Rev>, and at a scope that
// encloses the primary template. That is why the test namespace is closed above and opened again
// below, ahead of the first encode or decode of a Line.
template <>
struct kesh::json::Codec<kesh::json::rtest::Rev> {
  static constexpr std::string_view kTypeName = "wire.Rev";
  static void Encode(Writer& w, const rtest::Rev& r) {
    if (r.many) {
      Write(w, r.many);  // present, so {} even when empty
      return;
    }
    w.Int(r.one);
  }
  static Status Decode(DecodeState&, const Value& v, rtest::Rev& out) {
    // Clears both forms first, so a reused Rev can't keep an old map next to a new number. Null or
    // a value of another kind then leaves a zero Rev and still returns Ok.
    out = {};
    if (v.IsObject()) {
      // Done before the walk, so {} decodes to a present, empty map and the lambda has a map to
      // write into.
      out.many.emplace();
      v.ForEachMember([&](std::string_view k, Value n) {
        // Counts that are not integers or not above zero are dropped without an error:
        // {"agents":3,"sessions":0} leaves a map of one entry.
        if (auto i = n.Int(); i && *i > 0) (*out.many)[std::string(k)] = *i;
        return true;
      });
    } else if (auto i = v.Int(); i && *i > 0) {
      // Reached only for a positive integer. In "revs":[7,-1] the first item gets 7 and the second
      // stays 0.
      out.one = *i;
    }
    return Ok();
  }
};

namespace kesh::json::rtest {
namespace {

// Uses EXPECT because ASSERT would need a void function. A failed encode is reported with its
// error text and gives "", so the caller's own comparison runs on without reading a missing value.
std::string Enc(const auto& v, const Options& o = {}) {
  auto r = Encode(v, o);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r.value_or("");
}

// Several tests depend on these exact values: one spells out the full output, one sends it through
// a round trip, and one decodes nulls over it. hidden_because stays empty, so an omitted inlined
// key is covered too.
Row Filled() {
  Row r;
  r.id = "r1";
  r.vis = {true, "it asked you <something>", ""};
  r.keys = {"a"};
  r.unplaced = {"x"};
  r.always = {"z"};
  r.maybe_list.emplace();  // present and empty
  // Listed out of order on purpose of the check: std::map sorts strings by unsigned bytes, giving
  // B, a, aa, b and then the accented letter, whose first byte is 0xC3.
  r.counts = {{"b", 2}, {"a", 1}, {"B", 3}, {"\xC3\xA9", 5}, {"aa", 4}};
  r.threshold = 0;  // present zero is written
  r.tokens = std::make_shared<Tokens>(Tokens{7, 8});
  r.total = {1, 2};
  r.ratio = 0.6666666666666666;
  // The space after the colon and the one in the list are dropped on encoding, which yields
  // {"k":[1,2]}.
  r.data.bytes = R"({"k": [1, 2]})";
  // Too large for 32 bits, so a narrowing anywhere on the way would show.
  r.big = 12345678901;
  r.small = -3;
  r.flag = true;
  return r;
}

TEST(JsonRecord, EmptyRecordWritesNullsAndOmits) {
  // Shows the empty forms side by side: keys gives null but always gives [], a null pointer gives
  // null, a record without a rule is written with its zeros, and big is the quoted "0".
  EXPECT_EQ(Enc(Row{}),
            R"({"id":"","shown":false,"keys":null,"always":[],"maybe_list":null,)"
            R"("tokens":null,"total":{"input":0,"output":0},"ratio":0,"big":"0"})");
}

TEST(JsonRecord, FilledRecordInTableOrder) {
  EXPECT_EQ(Enc(Filled()),
            R"({"id":"r1","shown":true,"shown_because":"it asked you \u003csomething\u003e",)"
            R"("keys":["a"],"unplaced":["x"],"always":["z"],"maybe_list":[],)"
            R"("counts":{"B":3,"a":1,"aa":4,"b":2,")" "\xC3\xA9" R"(":5},"threshold":0,)"
            R"("tokens":{"input":7,"output":8},"total":{"input":1,"output":2},)"
            R"("ratio":0.6666666666666666,"data":{"k":[1,2]},"big":"12345678901",)"
            R"("small":-3,"flag":true})");
  Options raw_html = Options::NoHtmlEscape();
  EXPECT_NE(Enc(Filled(), raw_html).find("\"it asked you <something>\""), std::string::npos);
}

TEST(JsonRecord, OmitZeroOnRecordsAndNestedLists) {
  Outer o;
  EXPECT_EQ(Enc(o), R"({"rows":null})");
  // One nonzero number is enough to bring the record back, and input is then written as 0 because
  // Tokens has no omit rules.
  o.zero_or_not.output = 1;
  o.rows.emplace_back();
  o.rows[0].id = "x";
  std::string s = Enc(o);
  // 46 is the length of the expected prefix, up to and including "id"; the rest of the row is not
  // compared. The number must change along with the prefix.
  EXPECT_EQ(s.substr(0, 46), R"({"tokens":{"input":0,"output":1},"rows":[{"id")");
}

TEST(JsonRecord, IndentedMatchesMarshalIndent) {
  Tokens t{1, 2};
  Line l;
  l.type = "update";
  l.rev.one = 3;
  // Covers both forms of Rev inside a list: the first writes 0, the second {}, which stays on one
  // line even when indented.
  l.revs = {Rev{}, Rev{0, std::map<std::string, int64_t>{}}};
  EXPECT_EQ(Enc(t, Options::Indented("", "  ")), "{\n  \"input\": 1,\n  \"output\": 2\n}");
  EXPECT_EQ(Enc(l, Options::Indented("", " ")),
            "{\n \"type\": \"update\",\n \"rev\": 3,\n \"revs\": [\n  0,\n  {}\n ]\n}");
}

TEST(JsonRecord, CodecsShapeAndRefuse) {
  Line l;
  l.type = "snapshot";
  l.rev.many = std::map<std::string, int64_t>{{"sessions", 2}, {"agents", 9}};
  l.state = "working";
  EXPECT_EQ(Enc(l), R"({"type":"snapshot","rev":{"agents":9,"sessions":2},"state":"working"})");

  l.state = "stalled";
  std::string out = "kept";
  // type and rev come before state in the table, so the refusal strikes partway through the
  // record. The old content of out must survive that, with no half-written object added.
  Status s = EncodeTo(out, l);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "wire: a \"stalled\" status must carry evidence");
  EXPECT_EQ(out, "kept");

  auto back = Decode<Line>(R"({"type":"update","rev":{"agents":3,"sessions":0},"revs":[7,-1]})");
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(back->rev.many.has_value());
  EXPECT_EQ(back->rev.many->size(), 1u);
  EXPECT_EQ(back->rev.many->at("agents"), 3);
  ASSERT_EQ(back->revs.size(), 2u);
  EXPECT_EQ(back->revs[0].one, 7);
  EXPECT_EQ(back->revs[1].one, 0);
  auto bad = Decode<Line>(R"({"state":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "json: cannot unmarshal number into Go struct field Line.state of type wire.State");
}

TEST(JsonRecord, FieldsIntoAHandWrittenObject) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("type");
  w.String("update");
  // Writes the members without braces into the object that is already open, and the commas on both
  // sides still come out right.
  WriteFields(w, Tokens{1, 2});
  w.Key("data");
  w.RawTrusted(R"({"agents":[]})");
  w.EndObject();
  EXPECT_EQ(out, R"({"type":"update","input":1,"output":2,"data":{"agents":[]}})");
}

// A record that inlines another which inlines a third, each level naming a
// key the one inside it also has: the outermost member of a key is the one
// written and read.
struct ShInner {
  std::string id;
  std::string steps;
  std::string deep;
};
KESH_JSON_RECORD(ShInner, KESH_F(id, "id"), KESH_F(steps, "steps"), KESH_F(deep, "deep"));
struct ShMiddle {
  ShInner inner;
  std::vector<int> steps;
  std::string mid;
};
KESH_JSON_RECORD(ShMiddle, KESH_INLINE(inner), KESH_F(steps, "steps"), KESH_F(mid, "mid"));
struct ShOuter {
  ShMiddle middle;
  std::vector<std::string> steps;
  std::string deep;
};
// The key steps exists at three levels with three different types, and deep at two. Shadowing
// therefore goes by key alone, not by type.
KESH_JSON_RECORD(ShOuter, KESH_INLINE(middle), KESH_F(steps, "steps", kAlwaysArray),
                 KESH_F(deep, "deep"));

TEST(JsonRecord, OwnMemberWinsOverAnInlinedOneOfTheSameKey) {
  ShOuter o;
  o.middle.inner = ShInner{"P-1", "inner steps", "inner deep"};
  o.middle.steps = {1, 2};
  o.middle.mid = "m";
  o.steps = {"a"};
  o.deep = "outer deep";
  // A shadowed key is skipped at its inner place and written where the winner stands. Hence the
  // inner steps and deep vanish, and steps and deep follow mid.
  EXPECT_EQ(Enc(o), R"({"id":"P-1","mid":"m","steps":["a"],"deep":"outer deep"})");
  // The middle record alone still writes its own steps over the inner's.
  EXPECT_EQ(Enc(o.middle), R"({"id":"P-1","deep":"inner deep","steps":[1,2],"mid":"m"})");

  // Strings in steps also prove the routing: handed to the middle record's vector of ints, they
  // would fail to decode.
  auto back = Decode<ShOuter>(R"({"id":"P-2","steps":["x","y"],"deep":"d","mid":"n"})");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->steps, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(back->deep, "d");
  EXPECT_EQ(back->middle.inner.id, "P-2");
  EXPECT_TRUE(back->middle.steps.empty());
  EXPECT_TRUE(back->middle.inner.steps.empty());
  EXPECT_TRUE(back->middle.inner.deep.empty());
  EXPECT_EQ(back->middle.mid, "n");
}

TEST(JsonRecord, PlainMembersOmitByTheirRule) {
  Plain p;
  EXPECT_EQ(Enc(p), "{}");
  // -0 is empty (equal to 0) but not zero (kOmitZero looks at the bits).
  p.d = -0.0;
  EXPECT_EQ(Enc(p), R"({"d":-0})");
  // The u64 value is the largest 64-bit unsigned number, which would come out negative if it
  // passed through a signed type.
  p = {"x", true, -5, 7, 18446744073709551615u, 0.5};
  EXPECT_EQ(Enc(p), R"({"s":"x","b":true,"i64":-5,"i32":7,"u64":18446744073709551615,"d":0.5})");

  Wrapped w;
  w.first = 3;
  // Under kOmitEmpty a negative zero is left out, unlike d above, which has kOmitZero. The output
  // below therefore has no e.
  w.inner.e = -0.0;
  w.inner.s = "base";
  w.inner.u64 = 9;
  EXPECT_EQ(Enc(w), R"({"first":3,"s":"base","u64":9})");
  // The key "S" finds the inherited s without regard to case, through the inlined record.
  auto back = Decode<Wrapped>(R"({"first":-1,"e":2.5,"S":"from base","u64":4,"i64":8})");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->first, -1);
  EXPECT_EQ(back->inner.e, 2.5);
  EXPECT_EQ(back->inner.s, "from base");
  EXPECT_EQ(back->inner.u64, 4u);
  EXPECT_EQ(back->inner.i64, 0);  // not in the table
}

TEST(JsonRecord, RoundTrip) {
  std::string first = Enc(Filled());
  auto back = Decode<Row>(first);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(Enc(*back), first);
  EXPECT_TRUE(back->maybe_list.has_value());
  // An empty optional never equals 0, so this checks that the value is present as well as zero.
  EXPECT_EQ(back->threshold, 0);
  EXPECT_EQ(back->data.bytes, R"({"k":[1,2]})");
}

TEST(JsonDecode, KeysMatchExactlyElseWithoutCase) {
  // The id inside the unknown object must not reach Row.id; a key without a member is skipped with
  // all it holds.
  auto r = Decode<Row>(R"({"ID":"upper","Shown":true,"TOTAL":{"Input":4},"unknown":{"id":"no"}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "upper");
  EXPECT_TRUE(r->vis.shown);
  EXPECT_EQ(r->total.input, 4);
  // The exact key wins over a case variant, whichever comes first.
  for (std::string_view text : {R"({"Id":"fold","id":"exact"})", R"({"id":"exact","iD":"fold"})"}) {
    SCOPED_TRACE(text);
    auto e = Decode<Row>(text);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, "exact");
  }
  // Folding is Unicode-aware: U+017F (long s) folds to s.
  auto v = Decode<Visibility>("{\"\xC5\xBFhown\":true}");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->shown);
  // So does U+212A (the Kelvin sign) to k, and a lower-case key that is no
  // member's is left out.
  auto k = Decode<Row>("{\"\xE2\x84\xAA" "eys\":[\"a\"],\"ids\":\"none\",\"i\":\"none\"}");
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(k->keys, std::vector<std::string>{"a"});
  EXPECT_EQ(k->id, "");
}

TEST(JsonDecode, WrongKindsNameTheMember) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The struct named is the innermost record, followed by the full key path, as in
  // Tokens.total.input; inlined keys count as the outer record's, as in Row.shown. A bad list item
  // reports the item type. A number's text appears when a number was allowed but this one doesn't
  // fit: 300 is out of range, and 1e2 is refused for an int8 although 100 would fit. Faults in
  // quoted values name no member.
  const Case cases[] = {
      {R"({"id":5})", "json: cannot unmarshal number into Go struct field Row.id of type string"},
      {R"({"total":{"input":"x"}})",
       "json: cannot unmarshal string into Go struct field Tokens.total.input of type int64"},
      {R"({"keys":"a"})",
       "json: cannot unmarshal string into Go struct field Row.keys of type []string"},
      {R"({"keys":["a",1]})",
       "json: cannot unmarshal number into Go struct field Row.keys of type string"},
      {R"({"counts":{"a":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field Row.counts of type int64"},
      {R"({"counts":[]})",
       "json: cannot unmarshal array into Go struct field Row.counts of type map[string]int64"},
      {R"({"shown":"yes"})",
       "json: cannot unmarshal string into Go struct field Row.shown of type bool"},
      {R"({"tokens":[]})",
       "json: cannot unmarshal array into Go struct field Row.tokens of type Tokens"},
      {R"({"threshold":true})",
       "json: cannot unmarshal bool into Go struct field Row.threshold of type int64"},
      {R"({"small":300})",
       "json: cannot unmarshal number 300 into Go struct field Row.small of type int8"},
      {R"({"small":1e2})",
       "json: cannot unmarshal number 1e2 into Go struct field Row.small of type int8"},
      {R"({"ratio":"1"})",
       "json: cannot unmarshal string into Go struct field Row.ratio of type float64"},
      {R"({"maybe_list":{}})",
       "json: cannot unmarshal object into Go struct field Row.maybe_list of type []int"},
      {R"({"big":5})",
       "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64"},
      {R"({"big":"x"})",
       "json: invalid use of ,string struct tag, trying to unmarshal \"x\" into int64"},
      {R"({"big":"1.5"})",
       "json: invalid use of ,string struct tag, trying to unmarshal \"1.5\" into int64"},
      {"[]", "json: cannot unmarshal array into Go value of type Row"},
      {R"({"id":"x",})", "invalid character '}' looking for beginning of object key string"},
      {"", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Decode<Row>(c.in);
    // Stops the test at the first input that decodes, since error() below needs a failure; the
    // trace names that input.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
  }
  // List positions are not part of the path: the fault in the first row reads rows.total.output,
  // with no index.
  auto outer = Decode<Outer>(R"({"rows":[{"total":{"output":[]}}]})");
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().text(),
            "json: cannot unmarshal array into Go struct field Tokens.rows.total.output of type "
            "int64");
  // The member's keys ride along, for callers that answer in their own words.
  const auto* where = As<FieldKindError>(outer.error());
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(where->path, (std::vector<std::string>{"rows", "total", "output"}));
  EXPECT_EQ(where->given, "array");
  // A wrong kind at the top has no member to name, so the same error type comes with an empty
  // path.
  auto top = Decode<Row>("[]");
  ASSERT_FALSE(top);
  ASSERT_NE(As<FieldKindError>(top.error()), nullptr);
  EXPECT_TRUE(As<FieldKindError>(top.error())->path.empty());
}

TEST(JsonDecode, NullLeavesPlainMembersAndResetsOthers) {
  Row r = Filled();
  // Null leaves strings, bools, numbers and plain records as they were, empties lists, and resets
  // optionals and pointers. Raw is the odd one out: it stores the text null.
  ASSERT_TRUE(DecodeInto(R"({"id":null,"shown":null,"keys":null,"maybe_list":null,)"
                         R"("threshold":null,"tokens":null,"total":null,"big":null,"data":null})",
                         r));
  EXPECT_EQ(r.id, "r1");
  EXPECT_TRUE(r.vis.shown);
  EXPECT_TRUE(r.keys.empty());
  EXPECT_FALSE(r.maybe_list.has_value());
  EXPECT_FALSE(r.threshold.has_value());
  EXPECT_EQ(r.tokens, nullptr);
  EXPECT_EQ(r.total.input, 1);
  EXPECT_EQ(r.big, 12345678901);
  EXPECT_EQ(r.data.bytes, "null");
  // Members the text does not name keep their values.
  EXPECT_EQ(r.unplaced, std::vector<std::string>{"x"});
}

TEST(JsonDecode, RawKeepsTheSourceBytes) {
  auto r = Decode<Row>(R"({"data" : [1, 2.50, "\u00e9", {"b":1,"a":2}] , "id":"x"})");
  ASSERT_TRUE(r) << r.error().text();
  // Spaces inside the value are kept and those around it are not. Encoding then removes the inner
  // spaces but keeps 2.50, the escape and the key order.
  EXPECT_EQ(r->data.bytes, R"([1, 2.50, "\u00e9", {"b":1,"a":2}])");
  EXPECT_EQ(Enc(*r).find(R"("data":[1,2.50,"\u00e9",{"b":1,"a":2}])") != std::string::npos, true);
}

TEST(JsonDecode, BadTextReadsAsReplacementCharacter) {
  auto r = Decode<Row>("{\"id\":\"a\xff\\ud800\\u0041\\ud83d\\ude00\"}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "a\xEF\xBF\xBD\xEF\xBF\xBD" "A\xF0\x9F\x98\x80");
}

TEST(JsonDecode, QuotedValuesAndEmptyLists) {
  auto r = Decode<Row>(R"({"big":"-42","keys":[],"maybe_list":[],"always":null})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->big, -42);
  EXPECT_TRUE(r->keys.empty());
  ASSERT_TRUE(r->maybe_list.has_value());
  EXPECT_TRUE(r->maybe_list->empty());
}

TEST(JsonDecode, QuotedStringsAndRawLists) {
  Quoted q;
  q.name = "<a>";
  q.on = false;
  q.parts = {Raw{"1"}, Raw::Trusted("{\"x\":null}")};
  std::string text = Enc(q);
  EXPECT_EQ(text, R"({"name":"\"\\u003ca\\u003e\"","on":"false","parts":[1,{"x":null}]})");
  auto back = Decode<Quoted>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->name, "<a>");
  EXPECT_EQ(back->on, false);
  ASSERT_EQ(back->parts.size(), 2u);
  EXPECT_EQ(back->parts[1].bytes, R"({"x":null})");
  // The outer string must itself contain JSON for a string, so plain without inner quotes is
  // refused.
  auto bad = Decode<Quoted>(R"({"name":"plain"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "json: invalid use of ,string struct tag, trying to unmarshal \"plain\" into string");
  // Beyond the range of a double, and reported as an error rather than read as infinity.
  auto huge = Decode<double>("1e400");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "json: number overflow parsing '1e400'");
}

TEST(JsonValue, AdHocReading) {
  auto doc = Document::Parse(
      R"({"Type":"subscribe","id":42,"n":1.0,"list":[1,"two"],"big":18446744073709551615})");
  ASSERT_TRUE(doc) << doc.error().text();
  Value root = doc->root();
  EXPECT_EQ(root.Get("type").String(), "subscribe");
  // Get above found "Type" without regard to case; GetExact wants the same bytes and returns an
  // invalid value.
  EXPECT_FALSE(root.GetExact("type").valid());
  EXPECT_FALSE(root.Get("id").String().has_value());
  EXPECT_EQ(root.Get("id").Int(), 42);
  // 1.0 has a whole value but is written with a fraction, so it is not taken as an integer.
  EXPECT_FALSE(root.Get("n").Int().has_value());
  EXPECT_EQ(root.Get("n").Double(), 1.0);
  EXPECT_EQ(root.Get("n").RawText(), "1.0");
  // This is 2^64 - 1, above the int64 range, so Int gives nothing and Uint has to be used.
  EXPECT_FALSE(root.Get("big").Int().has_value());
  EXPECT_EQ(root.Get("big").Uint(), UINT64_MAX);
  EXPECT_EQ(root.Get("list").size(), 2u);
  EXPECT_EQ(root.Get("list").At(1).String(), "two");
  EXPECT_FALSE(root.Get("list").At(2).valid());
  // A missing key also answers IsNull, so IsNull alone doesn't prove that the text held a null.
  EXPECT_TRUE(root.Get("missing").IsNull());
  EXPECT_EQ(root.Get("list").Dump(), R"([1,"two"])");
  EXPECT_EQ(root.Get("list").KindName(), "array");
  // Values stay usable after the document moves.
  Document moved = std::move(*doc);
  EXPECT_EQ(root.Get("list").At(0).Int(), 1);
}


// A reply shaped like a team board: people with a report kept as text, a
// codec that reads its value's text, and a key ("note") that is text in one
// record and a record in another, so it must be built.
struct TextCodec {
  using Type = std::string;
  // Says that Decode needs no more than the value's text, which lets a filtered decode leave the
  // members inside it unbuilt. Decode must therefore not look into the value.
  static constexpr bool kReadsText = true;
  // The empty string stands for null in both directions: null reads as "" and "" is written back
  // as null.
  static void Encode(Writer& w, const std::string& v) { w.RawTrusted(v.empty() ? "null" : v); }
  static Status Decode(DecodeState&, const Value& v, std::string& out) {
    out = v.IsNull() ? "" : std::string(v.RawText());
    return Ok();
  }
};
struct Note {
  std::string by;
  std::vector<std::string> tags;
};
KESH_JSON_RECORD(Note, KESH_F(by, "by"), KESH_F(tags, "tags"));
struct Machine {
  std::string id;
  Raw report;
  std::string note;
};
KESH_JSON_RECORD(Machine, KESH_F(id, "id"), KESH_F(report, "report", kOmitEmpty),
                 KESH_F(note, "note", Use<TextCodec>{}));
struct Person {
  std::string login;
  std::vector<Machine> machines;
  std::optional<Note> note;
};
KESH_JSON_RECORD(Person, KESH_F(login, "login"), KESH_F(machines, "machines"), KESH_F(note, "note"));
struct Team {
  std::string name;
  std::vector<Person> people;
};
KESH_JSON_RECORD(Team, KESH_F(name, "name"), KESH_F(people, "people"));

TEST(JsonDecode, DecodeOwnedBuildsWhatTheRecordsReadAndDecodesAsDecodeDoes) {
  // Collects the keys of the records reachable from Team into one flat set that knows nothing of
  // where a key stands. That is why note, used in two ways, can't be treated as text.
  const KeyFilter* keep = ReadKeysOf<Team>();
  ASSERT_NE(keep, nullptr);
  EXPECT_TRUE(keep->Keeps("PEOPLE"));
  EXPECT_FALSE(keep->Keeps("extra"));
  EXPECT_TRUE(keep->TextOnly("report"));
  // Text in Machine, a record in Person: built wherever it stands.
  EXPECT_FALSE(keep->TextOnly("note"));
  // A map's keys are data, and a codec without kReadsText may read members:
  // no filter, the text is built whole.
  EXPECT_EQ(ReadKeysOf<Row>(), nullptr);
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((ReadKeysOf<std::map<std::string, Team>>()), nullptr);

  for (const std::string& text : {
           std::string(R"({"name":"Big","people":[{"login":"ann","extra":{"x":[1,2]},"machines":[)"
                       R"({"id":"m1","report":{"agents":[{"name":"a","goal":"g\u00e9"}],"people":[]},)"
                       R"("note":{"by":"x"}},{"id":"m2","report":[1, 2 ,{"login":"z"}]}],)"
                       R"("note":{"by":"bob","tags":["a","b"]}},{"LOGIN":"cy","machines":null}]})"),
           // Bytes Go reads as U+FFFD inside a text-only member.
           std::string("{\"people\":[{\"machines\":[{\"report\":{\"s\":\"a\xff\"}}]}]}"),
       }) {
    SCOPED_TRACE(text);
    Result<Team> full = Decode<Team>(text);
    ASSERT_TRUE(full) << full.error().text();
    Result<Team> owned = DecodeOwned<Team>(text);
    ASSERT_TRUE(owned) << owned.error().text();
    EXPECT_EQ(Encode(*owned).value(), Encode(*full).value());
    // Encoding evens out spaces in raw text, so the stored bytes are compared too. The indexes are
    // unchecked: each text in the list needs a first person with a first machine.
    EXPECT_EQ(owned->people[0].machines[0].report.bytes, full->people[0].machines[0].report.bytes);
  }
  // A fault inside a member read as text, or a member of the wrong kind, fails
  // as the full decode does.
  for (const std::string& bad : {std::string(R"({"people":[{"machines":[{"report":{"a":[1,}}]}]})"),
                                std::string(R"({"people":[{"machines":[{"report":{"a":1e400}}]}]})"),
                                std::string(R"({"people":[{"login":7}]})"),
                                std::string(R"({"people":{"login":"a"}})")}) {
    SCOPED_TRACE(bad);
    Result<Team> owned = DecodeOwned<Team>(bad);
    ASSERT_FALSE(owned);
    // The full decode supplies the expected message, so each bad text must fail there as well.
    EXPECT_EQ(owned.error().text(), Decode<Team>(bad).error().text());
  }
  // With no filter the text is decoded whole.
  Result<Row> row = DecodeOwned<Row>(R"({"id":"r","counts":{"a":1},"data":{"k":[1]}})");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->counts.at("a"), 1);
  EXPECT_EQ(row->data.bytes, R"({"k":[1]})");
}

// A codec that reads what the caller handed the decode: texts it has
// already decoded, given back instead of a fresh copy.
struct Known {
  std::vector<std::string> texts;
};
struct KnownCodec {
  using Type = std::string;
  static constexpr bool kReadsText = true;
  static void Encode(Writer& w, const std::string& v) { w.RawTrusted(v.empty() ? "null" : v); }
  static Status Decode(DecodeState& st, const Value& v, std::string& out) {
    out = v.IsNull() ? "" : std::string(v.RawText());
    // Gives null when no context was set or when it has another type, and the text is then kept.
    // The match is on exact bytes: a known {"a":1} would not match the same object written with a
    // space.
    if (const Known* known = st.Context<Known>())
      if (std::find(known->texts.begin(), known->texts.end(), out) != known->texts.end()) out = "known";
    return Ok();
  }
};
struct TaggedRow {
  std::string text;
};
KESH_JSON_RECORD(TaggedRow, KESH_F(text, "text", Use<KnownCodec>{}));
struct TaggedTeam {
  std::vector<TaggedRow> rows;
};
KESH_JSON_RECORD(TaggedTeam, KESH_F(rows, "rows"));

TEST(JsonDecode, ACodecFindsTheCallersContextByItsTypeAtAnyDepth) {
  const std::string text = R"({"rows":[{"text":{"a":1}},{"text":[2]}]})";
  const Known known{{R"({"a":1})"}};
  struct Other {
    int n = 0;
  } other;
  const auto texts = [](const TaggedTeam& t) {
    std::vector<std::string> v;
    for (const TaggedRow& r : t.rows) v.push_back(r.text);
    return v;
  };
  DecodeState with;
  // The state is handed a pointer, so known has to stay alive until the decode is done.
  with.SetContext(&known);
  Result<TaggedTeam> got = DecodeOwned<TaggedTeam>(text, with);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"known", "[2]"}));
  // None given, or one of another type: the codec decodes as it would alone.
  DecodeState mismatched;
  mismatched.SetContext(&other);
  // The null entry stands for no context and makes the loop use the fresh state none. The cast
  // gives both entries the same type, which the list needs for its deduction.
  for (DecodeState* st : {static_cast<DecodeState*>(nullptr), &mismatched}) {
    DecodeState none;
    Result<TaggedTeam> plain = DecodeOwned<TaggedTeam>(text, st ? *st : none);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(texts(*plain), (std::vector<std::string>{R"({"a":1})", "[2]"}));
  }
}

}  // namespace
}  // namespace kesh::json::rtest
