// A record's rare members held in a FlatBox write and read as if they stood
// in the record: every text gives the bytes, values and errors of a twin that
// holds them inline, and the box is made only when a value needs it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/json_stream.h"
#include "base/memory/flat_box.h"

namespace kesh::json::flattest {

struct Rare {
  std::string id;  // shadowed by the record's own "id"
  std::string parent;
  std::optional<std::string> mission;
  int64_t depth = 0;
  std::vector<std::string> tags;
  bool pinned = false;  // written always, boxed or not
  friend bool operator==(const Rare&, const Rare&) = default;
};
KESH_JSON_RECORD(Rare,
                 KESH_F(id, "id"),
                 KESH_F(parent, "parent", kOmitEmpty),
                 KESH_F(mission, "mission", kOmitEmpty),
                 KESH_F(depth, "depth", kOmitEmpty),
                 KESH_F(tags, "tags", kOmitEmpty),
                 KESH_F(pinned, "pinned"));

struct Boxed {
  std::string id;
  FlatBox<Rare> rare;
  std::string tail;
  friend bool operator==(const Boxed&, const Boxed&) = default;
};
KESH_JSON_RECORD(Boxed, KESH_F(id, "id"), KESH_INLINE(rare), KESH_F(tail, "tail", kOmitEmpty));

struct Inline {
  std::string id;
  Rare rare;
  std::string tail;
};
KESH_JSON_RECORD(Inline, KESH_F(id, "id"), KESH_INLINE(rare), KESH_F(tail, "tail", kOmitEmpty));

// A record holding a boxed one among its members, and a list of them.
struct Holder {
  Boxed zero;
  std::vector<Boxed> rows;
  int64_t at = 0;
};
KESH_JSON_RECORD(Holder, KESH_F(zero, "zero", kOmitZero), KESH_F(rows, "rows"), KESH_F(at, "at"));

struct Streamed {
  std::vector<Boxed> rows;
  FlatBox<Rare> rare;
  int64_t at = 0;
};
KESH_JSON_RECORD(Streamed, KESH_F(rows, "rows"), KESH_INLINE(rare), KESH_F(at, "at"));

namespace {

std::string EncodeOr(const auto& v) {
  Result<std::string> e = Encode(v);
  return e ? *e : "unencodable: " + e.error().text();
}

TEST(FlatBox, ReadsAndWritesAsTheInlineTwin) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool boxed;  // whether decoding made the box
    std::string_view want;  // the encoding, or "error: ..." for a refusal
  };
  const Case cases[] = {
      {"absent; the record's own id is not the box's", R"({"id":"a","tail":"t"})", false, R"({"id":"a","pinned":false,"tail":"t"})"},
      {"one field", R"({"id":"a","parent":"p"})", true, R"({"id":"a","parent":"p","pinned":false})"},
      {"all fields",
       R"({"depth":3,"id":"a","mission":"m","parent":"p","pinned":true,"tags":["x"],"tail":"t"})",
       true,
       R"({"id":"a","parent":"p","mission":"m","depth":3,"tags":["x"],"pinned":true,"tail":"t"})"},
      {"nulls make no box", R"({"id":"a","parent":null,"mission":null,"tags":null})", false,
       R"({"id":"a","pinned":false})"},
      {"a default value still makes it", R"({"parent":""})", true, R"({"id":"","pinned":false})"},
      {"unknown neighbours and folded keys", R"({"zz":[1,{"parent":"q"}],"PARENT":"p","id":"a"})",
       true, R"({"id":"a","parent":"p","pinned":false})"},
      {"wrong kind", R"({"depth":"x"})", false,
       "error: json: cannot unmarshal string into Go struct field ${rec}.depth of type int64"},
      {"not an object", R"([1])", false, "error: json: cannot unmarshal array into Go value of type ${rec}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = [&](std::string_view rec) {
      std::string w(c.want);
      if (size_t at = w.find("${rec}"); at != std::string::npos) w.replace(at, 6, rec);
      return w;
    };
    DecodeState st;
    Result<Boxed> boxed = Decode<Boxed>(c.text, st);
    Result<Inline> twin = Decode<Inline>(c.text, st);
    ASSERT_EQ(boxed.has_value(), twin.has_value());
    if (!boxed) {
      EXPECT_EQ("error: " + boxed.error().text(), want("Boxed"));
      EXPECT_EQ("error: " + twin.error().text(), want("Inline"));
      continue;
    }
    EXPECT_EQ(boxed->rare.has_value(), c.boxed);
    EXPECT_EQ(*boxed->rare, twin->rare);
    EXPECT_EQ(EncodeOr(*boxed), want("Boxed"));
    EXPECT_EQ(EncodeOr(*twin), want("Boxed"));
    // Decoding into an existing value keeps what the text does not name,
    // and a null resets a boxed optional as it would an inline one.
    Boxed into;
    into.rare.Edit().mission = "kept";
    Inline twin_into;
    twin_into.rare.mission = "kept";
    ASSERT_TRUE(DecodeInto(c.text, into));
    ASSERT_TRUE(DecodeInto(c.text, twin_into));
    EXPECT_EQ(*into.rare, twin_into.rare);
  }
}

TEST(FlatBox, AnEmptyBoxIsABoxOfDefaults) {
  Boxed empty, defaults, set;
  defaults.rare.Edit();
  set.rare.Edit().parent = "p";
  EXPECT_EQ(empty, defaults);
  EXPECT_NE(empty, set);
  EXPECT_EQ(EncodeOr(empty), EncodeOr(defaults));
  set.rare.Edit().parent.clear();
  set.rare.Shrink();
  EXPECT_FALSE(set.rare.has_value());
  EXPECT_EQ(set, empty);
  // A record is zero when its box is empty or holds zeros.
  Holder h;
  EXPECT_EQ(EncodeOr(h), R"({"rows":null,"at":0})");
  h.zero.rare.Edit();
  EXPECT_EQ(EncodeOr(h), R"({"rows":null,"at":0})");
  h.zero.rare.Edit().depth = 1;
  EXPECT_EQ(EncodeOr(h), R"({"zero":{"id":"","depth":1,"pinned":false},"rows":null,"at":0})");
}

TEST(FlatBox, SetMakesTheBoxOnlyForAValue) {
  Boxed r;
  r.rare.Set(&Rare::parent, std::string());
  r.rare.Set(&Rare::depth, int64_t{0});
  EXPECT_FALSE(r.rare.has_value());
  r.rare.Set(&Rare::depth, int64_t{4});
  ASSERT_TRUE(r.rare.has_value());
  EXPECT_EQ(r.rare->depth, 4);
  // Once made, a default is written like any value.
  r.rare.Set(&Rare::depth, int64_t{0});
  EXPECT_EQ(r.rare->depth, 0);
  EXPECT_TRUE(r.rare.has_value());
}

TEST(FlatBox, CopiesShareUntilOneChanges) {
  Boxed a;
  a.rare.Edit().parent = "p";
  Boxed b = a;
  EXPECT_EQ(&*a.rare, &*b.rare);
  // Setting the value it holds leaves a shared box shared: a row restated
  // unchanged does not copy what its published twin holds.
  b.rare.Set(&Rare::parent, std::string("p"));
  EXPECT_EQ(&*a.rare, &*b.rare);
  b.rare.Set(&Rare::parent, std::string("q"));
  EXPECT_NE(&*a.rare, &*b.rare);
  EXPECT_EQ(a.rare->parent, "p");
  EXPECT_EQ(b.rare->parent, "q");
  b.rare.Edit().parent = "q";
  EXPECT_EQ(a.rare->parent, "p");
  EXPECT_EQ(b.rare->parent, "q");
}

TEST(FlatBox, AMadeBoxIsCharged) {
  // A list of rows costs its elements, and a row's box what it holds.
  const auto used = [](std::string_view text) {
    DecodeBudget budget(1 << 20);
    DecodeState st;
    st.SetBudget(&budget);
    Holder h;
    Result<Document> doc = Document::Parse(text);
    EXPECT_TRUE(doc);
    EXPECT_TRUE(DecodeValue(doc->root(), h, st));
    return budget.used();
  };
  EXPECT_EQ(used(R"({"rows":[{"parent":"p"},{"parent":"q"}]})") - used(R"({"rows":[{},{}]})"),
            2 * (static_cast<int64_t>(sizeof(Rare)) + DecodeState::kSlotCost + 1));
  EXPECT_EQ(used(R"({"rows":[{"parent":null},{}]})"), used(R"({"rows":[{},{}]})"));

  DecodeBudget tight(used(R"({"rows":[{},{}]})") + 8);
  DecodeState st;
  st.SetBudget(&tight);
  Holder h;
  Result<Document> doc = Document::Parse(R"({"rows":[{},{"depth":1}]})");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(DecodeValue(doc->root(), h, st));
}

TEST(FlatBox, StreamedListKeepsItsBoxedNeighbours) {
  // The boxed members of the streamed record itself, read beside its list.
  DecodeState st;
  StreamDecoder<&Streamed::rows> d(st);
  const std::string_view text =
      R"({"at":2,"mission":"m","rows":[{"id":"a","parent":"p"},{"id":"b"}],"tags":null})";
  ASSERT_TRUE(d.Feed(text));
  Result<Streamed> h = d.Finish();
  ASSERT_TRUE(h);
  ASSERT_EQ(h->rows.size(), 2u);
  EXPECT_EQ(h->rows[0].rare->parent, "p");
  EXPECT_FALSE(h->rows[1].rare.has_value());
  EXPECT_EQ(h->rare->mission, "m");
  EXPECT_EQ(h->at, 2);
}

}  // namespace
}  // namespace kesh::json::flattest

namespace kesh::json::flattest {

// Rare members boxed one by one in their places among the others.
struct Scattered {
  std::string first;
  FlatBox<Rare> rare;
  std::string mid;
  std::string last;
  friend bool operator==(const Scattered&, const Scattered&) = default;
};
KESH_JSON_RECORD(Scattered,
                 KESH_FB(rare, parent, "parent", kOmitEmpty),
                 KESH_F(first, "first"),
                 KESH_FB(rare, depth, "depth", kOmitEmpty),
                 KESH_F(mid, "mid", kOmitEmpty),
                 KESH_FB(rare, mission, "mission", kOmitEmpty),
                 KESH_FB(rare, pinned, "pinned"),
                 KESH_F(last, "last", kOmitEmpty));

struct Spread {
  std::string parent;
  std::string first;
  int64_t depth = 0;
  std::string mid;
  std::optional<std::string> mission;
  bool pinned = false;
  std::string last;
};
KESH_JSON_RECORD(Spread,
                 KESH_F(parent, "parent", kOmitEmpty),
                 KESH_F(first, "first"),
                 KESH_F(depth, "depth", kOmitEmpty),
                 KESH_F(mid, "mid", kOmitEmpty),
                 KESH_F(mission, "mission", kOmitEmpty),
                 KESH_F(pinned, "pinned"),
                 KESH_F(last, "last", kOmitEmpty));

struct ScatteredHolder {
  Scattered s;
};
KESH_JSON_RECORD(ScatteredHolder, KESH_F(s, "s", kOmitZero));

namespace {

TEST(FlatBox, MembersBoxedInTheirPlacesReadAndWriteAsTheSpreadTwin) {
  struct Case {
    std::string_view text;
    bool boxed;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"first":"f","last":"l"})", false, R"({"first":"f","pinned":false,"last":"l"})"},
      {R"({"depth":2,"mid":"m"})", true, R"({"first":"","depth":2,"mid":"m","pinned":false})"},
      {R"({"depth":1,"first":"f","last":"l","mid":"m","mission":"x","parent":"p","pinned":true})",
       true,
       R"({"parent":"p","first":"f","depth":1,"mid":"m","mission":"x","pinned":true,"last":"l"})"},
      {R"({"mission":null,"Depth":null,"other":{"parent":"p"}})", false,
       R"({"first":"","pinned":false})"},
      {R"({"depth":"deep"})", false,
       "error: json: cannot unmarshal string into Go struct field ${rec}.depth of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto want = [&](std::string_view rec) {
      std::string w(c.want);
      if (size_t at = w.find("${rec}"); at != std::string::npos) w.replace(at, 6, rec);
      return w;
    };
    DecodeState st;
    Result<Scattered> boxed = Decode<Scattered>(c.text, st);
    Result<Spread> twin = Decode<Spread>(c.text, st);
    ASSERT_EQ(boxed.has_value(), twin.has_value());
    if (!boxed) {
      EXPECT_EQ("error: " + boxed.error().text(), want("Scattered"));
      EXPECT_EQ("error: " + twin.error().text(), want("Spread"));
      continue;
    }
    EXPECT_EQ(boxed->rare.has_value(), c.boxed);
    EXPECT_EQ(boxed->rare->parent, twin->parent);
    EXPECT_EQ(boxed->rare->mission, twin->mission);
    EXPECT_EQ(boxed->rare->depth, twin->depth);
    EXPECT_EQ(EncodeOr(*boxed), want(""));
    EXPECT_EQ(EncodeOr(*twin), want(""));
  }
  // A record is zero when its boxed members are.
  ScatteredHolder h;
  EXPECT_EQ(EncodeOr(h), "{}");
  h.s.rare.Edit();
  EXPECT_EQ(EncodeOr(h), "{}");
  h.s.rare.Edit().mission = "";
  EXPECT_EQ(EncodeOr(h), R"({"s":{"first":"","mission":"","pinned":false}})");
}

}  // namespace
}  // namespace kesh::json::flattest
