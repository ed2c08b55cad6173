#include "base/memory/shared_box.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace kesh {
namespace {

struct Part {
  std::string text;
  std::vector<int> marks;
  friend bool operator==(const Part&, const Part&) = default;
};
KESH_JSON_RECORD(Part, KESH_F(text, "text"), KESH_F(marks, "marks", json::kOmitEmpty));

struct WithBox {
  std::string id;
  SharedBox<Part> part;
};
KESH_JSON_RECORD(WithBox, KESH_F(id, "id"), KESH_F(part, "part", json::kOmitEmpty));

struct WithOptional {
  std::string id;
  std::optional<Part> part;
};
KESH_JSON_RECORD(WithOptional, KESH_F(id, "id"), KESH_F(part, "part", json::kOmitEmpty));

// Copies share one value; a change through any copy gives that copy its own
// and leaves every other as it was, whichever copy changes first. Reading,
// even through a box that is not const, never copies.
TEST(SharedBox, CopiesShareUntilOneChanges) {
  SharedBox<Part> a = Part{.text = "first", .marks = {1}};
  SharedBox<Part> b = a;
  const SharedBox<Part> c = b;
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(b.get(), c.get());
  EXPECT_TRUE(a.SameAs(c));

  EXPECT_EQ(b->text, "first");
  EXPECT_EQ((*b).text, "first");
  EXPECT_EQ(b.value().marks, std::vector<int>{1});
  EXPECT_EQ(&*b, c.get());
  EXPECT_EQ(a.get(), b.get());

  b.Edit().text = "second";
  EXPECT_NE(a.get(), b.get());
  EXPECT_FALSE(a.SameAs(b));
  EXPECT_EQ(a->text, "first");
  EXPECT_EQ(c->text, "first");
  EXPECT_EQ(b->text, "second");

  // The last holder of a value changes it in place.
  const Part* own = b.get();
  b.Edit().marks.push_back(2);
  EXPECT_EQ(b.get(), own);
  EXPECT_EQ(b->marks, (std::vector<int>{1, 2}));

  a.Edit().marks.clear();  // a still shares with c: a takes its own
  EXPECT_TRUE(a->marks.empty());
  EXPECT_EQ(c->marks, std::vector<int>{1});

  // A new value replaces the shared one in one copy only.
  SharedBox<Part> d = c;
  d = Part{.text = "other"};
  EXPECT_EQ(c->text, "first");
  EXPECT_EQ(d->text, "other");

  // Editing an empty box makes a default value to change.
  SharedBox<Part> empty;
  empty.Edit().text = "made";
  EXPECT_EQ(empty->text, "made");
  EXPECT_FALSE(empty.SameAs(SharedBox<Part>{}));
  EXPECT_FALSE(SharedBox<Part>{}.SameAs(SharedBox<Part>{}));
}

// Take moves the value out of a box held alone, copies a shared one, and
// leaves the box empty either way.
TEST(SharedBox, TakeLeavesOtherCopiesWhole) {
  SharedBox<Part> a = Part{.text = "board", .marks = {7}};
  SharedBox<Part> c = a;
  std::optional<Part> taken = c.Take();
  EXPECT_FALSE(c);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text, "board");
  EXPECT_EQ(a->text, "board");
  EXPECT_EQ(a->marks, std::vector<int>{7});

  std::optional<Part> last = a.Take();
  EXPECT_FALSE(a);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->marks, std::vector<int>{7});
  EXPECT_EQ(a.Take(), std::nullopt);
}

// It reads as an optional: absent, set, reset, compared by value (with
// another box, an optional or nullopt).
TEST(SharedBox, ReadsAsAnOptional) {
  SharedBox<Part> box;
  EXPECT_FALSE(box.has_value());
  EXPECT_FALSE(box);
  EXPECT_TRUE(box == std::nullopt);
  EXPECT_TRUE(box == std::optional<Part>{});
  EXPECT_EQ(box.value_or(Part{.text = "none"}).text, "none");
  EXPECT_EQ(box.optional(), std::nullopt);

  box.emplace(Part{.text = "x"});
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text, "x");
  EXPECT_EQ(box.optional(), std::optional<Part>(Part{.text = "x"}));
  EXPECT_TRUE(box == std::optional<Part>(Part{.text = "x"}));
  EXPECT_FALSE(box == std::optional<Part>(Part{.text = "y"}));
  EXPECT_FALSE(box == std::optional<Part>{});

  SharedBox<Part> other = Part{.text = "x"};  // equal value, not shared
  EXPECT_NE(other.get(), box.get());
  EXPECT_TRUE(other == box);
  other = std::optional<Part>{};
  EXPECT_FALSE(other);
  EXPECT_FALSE(other == box);
  other = std::optional<Part>(Part{.text = "z"});
  EXPECT_EQ(other->text, "z");

  box.reset();
  EXPECT_FALSE(box);
  box = Part{.text = "again"};
  EXPECT_EQ(box->text, "again");
  box = std::nullopt;
  EXPECT_FALSE(box);
}

// Equality is by value, as std::optional's: shared or not.
TEST(SharedBox, EqualityByValue) {
  SharedBox<Part> shared = Part{.text = "a"};
  struct Case {
    const char* name;
    SharedBox<Part> x, y;
    bool equal;
  };
  const Case cases[] = {
      {"both empty", std::nullopt, std::nullopt, true},
      {"set and empty", Part{.text = "a"}, std::nullopt, false},
      {"empty and set", std::nullopt, Part{.text = "a"}, false},
      {"equal values, two objects", Part{.text = "a"}, Part{.text = "a"}, true},
      {"one shared value", shared, shared, true},
      {"different values", Part{.text = "a"}, Part{.text = "b"}, false},
      {"differ in a list", Part{.text = "a", .marks = {1}}, Part{.text = "a"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.x == c.y, c.equal);
    EXPECT_EQ(c.y == c.x, c.equal);
    EXPECT_EQ(c.x == c.y.optional(), c.equal);
    if (c.y) {
      EXPECT_EQ(c.x == *c.y, c.equal);
    }
  }
}

// Written and read exactly as the optional it stands for, absent or set.
TEST(SharedBox, JsonAsTheOptional) {
  struct Case {
    const char* name;
    std::optional<Part> part;
  };
  const Case cases[] = {
      {"absent", std::nullopt},
      {"empty", Part{}},
      {"set", Part{.text = "a \"b\"", .marks = {3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithOptional plain{.id = "r", .part = c.part};
    WithBox boxed{.id = "r", .part = c.part};
    std::string want, got;
    ASSERT_TRUE(json::EncodeTo(want, plain));
    ASSERT_TRUE(json::EncodeTo(got, boxed));
    EXPECT_EQ(got, want);

    Result<WithBox> back = json::Decode<WithBox>(want);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(back->part == c.part);
  }
}

}  // namespace
}  // namespace kesh
