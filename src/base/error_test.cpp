/*
 * Checks that wrapping keeps text, code, sentinel and detail reachable, and that the KESH_ macros
 * return early with the right error. Two sentinels, a detail type and small functions built on the
 * macros serve as fixtures.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

inline constexpr Sentinel kErrA{"a went wrong", Code::kNotFound};
inline constexpr Sentinel kErrB{"b went wrong"};

// A detail type beside Refusal, used to show that As<T> tells types apart.
struct Extra : ErrorDetail {
  int n = 0;
};

TEST(Error, WrapPrefixesTextAndKeepsCode) {
  Error e = Wrap(Wrap(kErrA, "tail: reading"), "registry");
  EXPECT_EQ(e.text(), "registry: tail: reading: a went wrong");
  EXPECT_EQ(e.code(), Code::kNotFound);
  EXPECT_TRUE(Is(e, kErrA));
  EXPECT_FALSE(Is(e, kErrB));
}

TEST(Error, IsLooksThroughEveryCause) {
  // kErrB sits two levels down, under the second cause.
  Error e = WrapAll(Code::kInternal, "both failed", {Error("plain"), Wrap(kErrB, "inner")});
  EXPECT_TRUE(Is(e, kErrB));
  EXPECT_FALSE(Is(e, kErrA));
  Error j = Join({Error(kErrA), Error("x")});
  EXPECT_EQ(j.text(), "a went wrong\nx");
  EXPECT_TRUE(Is(j, kErrA));
  EXPECT_TRUE(HasCode(j, Code::kNotFound));
}

TEST(Error, AsFindsDetailThroughWraps) {
  auto d = std::make_shared<Extra>();
  d->n = 7;
  Error e = Wrap(Error(Code::kIoError, "disk").WithDetail(d), "store");
  ASSERT_NE(As<Extra>(e), nullptr);
  EXPECT_EQ(As<Extra>(e)->n, 7);
  EXPECT_EQ(AsRefusal(e), nullptr);
}

TEST(Error, RefusalIsShownVerbatim) {
  // The outer text gains the prefix "work: ", but the sentence in the detail doesn't.
  Error e = Wrap(MakeRefusal("T-4 is already claimed. Nothing was written.", "T-4"), "work");
  const Refusal* r = AsRefusal(e);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sentence, "T-4 is already claimed. Nothing was written.");
  EXPECT_EQ(r->task, "T-4");
}

Result<int> Half(int n) {
  if (n % 2) return Fail(Code::kInvalidArgument, "odd");
  return n / 2;
}

Result<int> Quarter(int n) {
  KESH_ASSIGN_OR_RETURN(int h, Half(n));
  // Assigns the h declared above. The macro names its temporary by line number, so two uses in one
  // scope need separate lines.
  KESH_ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

Status Check(int n) {
  KESH_TRY_WRAP(Half(n), "check");
  return Ok();
}

// Quarter(6) fails in its second Half, on 3. Check(3) shows the prefix added and the code kept.
TEST(Error, Macros) {
  EXPECT_EQ(*Quarter(8), 2);
  ASSERT_FALSE(Quarter(6).has_value());
  EXPECT_EQ(Quarter(6).error().text(), "odd");
  EXPECT_TRUE(Check(2).has_value());
  EXPECT_EQ(Check(3).error().text(), "check: odd");
  EXPECT_EQ(Check(3).error().code(), Code::kInvalidArgument);
}

}  // namespace
}  // namespace kesh
