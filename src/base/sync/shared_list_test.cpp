#include "base/sync/shared_list.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace kesh {
namespace {

TEST(SharedListTest, CopiesShareEachElementUntilOneCopyChangesIt) {
  SharedList<std::string> a = {"ann", "bo", "cy"};
  const SharedList<std::string> b = a;
  for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(std::as_const(a).SameAs(i, b, i)) << i;

  // Reading through a non-const list's const view copies nothing.
  const std::string* bo = &std::as_const(a)[1];
  for (const std::string& s : std::as_const(a)) EXPECT_FALSE(s.empty());
  EXPECT_EQ(&b[1], bo);

  // A change copies that element alone; the other list never sees it.
  a[1] += "!";
  EXPECT_EQ(a[1], "bo!");
  EXPECT_EQ(b[1], "bo");
  EXPECT_FALSE(a.SameAs(1, b, 1));
  EXPECT_TRUE(a.SameAs(0, b, 0));
  EXPECT_TRUE(a.SameAs(2, b, 2));
  EXPECT_FALSE(a == b);

  // An element this list alone holds changes in place.
  std::string* own = &a[1];
  a[1] += "!";
  EXPECT_EQ(&a[1], own);

  // Through a non-const iterator too, and a sort moves only this list's own.
  SharedList<std::string> c = b;
  for (std::string& s : c) s = "x" + s;
  EXPECT_EQ(b, (SharedList<std::string>{"ann", "bo", "cy"}));
  std::sort(c.begin(), c.end(), std::greater<>());
  EXPECT_EQ(c, (SharedList<std::string>{"xcy", "xbo", "xann"}));
  EXPECT_EQ(b, (SharedList<std::string>{"ann", "bo", "cy"}));

  // Equal values compare equal whether shared or not.
  SharedList<std::string> d = std::vector<std::string>{"ann", "bo", "cy"};
  EXPECT_EQ(d, b);
  d.ShareFrom(0, b, 0);
  EXPECT_TRUE(d.SameAs(0, b, 0));
}

struct row {
  std::string name;
  int64_t n = 0;
  friend bool operator==(const row&, const row&) = default;
};
KESH_JSON_RECORD(row, KESH_F(name, "name"), KESH_F(n, "n", json::kOmitEmpty));

struct asVector {
  std::vector<row> rows;
  std::vector<row> more;
};
KESH_JSON_RECORD(asVector, KESH_F(rows, "rows"), KESH_F(more, "more", json::kOmitEmpty));

struct asShared {
  SharedList<row> rows;
  SharedList<row> more;
};
KESH_JSON_RECORD(asShared, KESH_F(rows, "rows"), KESH_F(more, "more", json::kOmitEmpty));

// Written and read exactly as a vector of the same rows, empty and absent
// alike.
TEST(SharedListTest, JSONReadsAndWritesItAsAPlainList) {
  const std::vector<std::vector<row>> cases = {{}, {{"a", 1}}, {{"a", 1}, {"b", 0}, {"", 3}}};
  for (const std::vector<row>& rows : cases) {
    const std::string plain = json::Encode(asVector{rows, rows}).value();
    const std::string shared = json::Encode(asShared{rows, rows}).value();
    EXPECT_EQ(shared, plain);
    Result<asShared> back = json::Decode<asShared>(plain);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->rows, SharedList<row>(rows)) << plain;
    EXPECT_EQ(back->more, SharedList<row>(rows)) << plain;
  }
  EXPECT_FALSE(json::Decode<asShared>(R"({"rows":{"name":"a"}})").has_value());
}

TEST(SharedListTest, AViewBorrowsEitherKindOfList) {
  std::vector<std::string> v = {"ann", "bo"};
  const SharedList<std::string> l = {"cy", "dee", "eve"};
  const auto read = [](ListView<std::string> view) {
    std::string out;
    for (const std::string& s : view) out += s + ",";
    return out;
  };
  EXPECT_EQ(read(v), "ann,bo,");
  EXPECT_EQ(read(l), "cy,dee,eve,");
  EXPECT_EQ(read({}), "");
  // Borrowed, not copied: a change to the list shows through.
  ListView<std::string> view = v;
  v[0] = "ada";
  EXPECT_EQ(view[0], "ada");
  EXPECT_EQ(&ListView<std::string>(l)[2], &l[2]);
}

}  // namespace
}  // namespace kesh
