#include "work/detail.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh::work {
namespace {

// An object of exactly n encoded bytes: {"t":"xxx..."}.
Detail OfSize(size_t n) {
  return Detail{json::Raw{R"({"t":")" + std::string(n - 8, 'x') + R"("})", false}};
}

TEST(ValidateDetail, PresenceAndTheSizeBound) {
  EXPECT_EQ(ValidateDetail(nullptr).error().text(), "the detail reply contains no task");
  Detail null_json{json::Raw{"null", false}};
  EXPECT_EQ(ValidateDetail(&null_json).error().text(), "the detail reply contains no task");
  Detail empty;
  EXPECT_EQ(ValidateDetail(&empty).error().text(), "the detail reply contains no task");

  Detail at_bound = OfSize(kMaxDetailBytes);
  EXPECT_TRUE(ValidateDetail(&at_bound));
  Detail over = OfSize(kMaxDetailBytes + 1);
  Status st = ValidateDetail(&over);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrDetailTooLarge));
  EXPECT_EQ(st.error().text(),
            "task details exceed the supported size; read the full task with kesh work show");

  Detail broken{json::Raw{"{", false}};
  EXPECT_FALSE(ValidateDetail(&broken));
}

TEST(DetailErrorStatus, SentinelsThroughWrapping) {
  struct Case {
    Error err;
    std::string_view want;
  };
  const Case cases[] = {
      {Wrap(kErrDetailBusy, "work: reading T-1"), "busy"},
      {Wrap(kErrNotFound, "work"), "not_found"},
      {kErrDetailTooLarge, "too_large"},
      {Wrap(Wrap(kErrDetailUnsupported, "a"), "b"), "unsupported"},
      {Error(Code::kNotFound, "no such task"), "unavailable"},  // the text alone is not the sentinel
      {Error(Code::kInternal, "disk"), "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.text());
    EXPECT_EQ(DetailErrorStatus(c.err), c.want);
  }
  EXPECT_EQ(Error(kErrDetailBusy).text(), "task detail readers are busy; try Refresh shortly");
  EXPECT_EQ(Error(kErrDetailUnsupported).text(),
            "the configured work service does not provide the bounded detail endpoint");
}

TEST(DetailRecord, CarriesTheReadersJSONUnchanged) {
  auto d = json::Decode<Detail>(R"({"id":"T-4","lists":[1,2]})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(json::Encode(*d).value_or(""), R"({"id":"T-4","lists":[1,2]})");
}

}  // namespace
}  // namespace kesh::work
