/*
 * Pins the JSON text of times, request ids and revisions by running small records through
 * json::Encode and json::Decode, since the field options take effect only inside a record. Times
 * are strict and fail the decode on bad text, while ids and revisions fall back to empty. Lookup
 * by topic and the fold over times are called directly, without JSON.
 */
#include "wire/scalars.h"

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace kesh::wire {
namespace {

struct Times {
  Time at;
  std::optional<Time> maybe;
  Time precise;
};
KESH_JSON_RECORD(Times,
    KESH_F(at, "at", kTime),
    KESH_F(maybe, "maybe", kTime, json::kOmitEmpty),
    KESH_F(precise, "precise", kPreciseTime));

TEST(ContractTime, WritesUtcWholeSecondsAndZeroAsNull) {
  struct Case {
    const char* name;
    Times in;
    const char* want;
  };
  // 09:30 at two hours ahead of UTC is 07:30Z; the .999 shows that whole-second output cuts the
  // fraction, as rounding would give 07:30:01.
  const Time morning = FromCivil(2026, 5, 1, 9, 30, 0, 999'000'000, 2 * 3600);
  const Time fraction = FromCivil(2026, 5, 1, 7, 30, 0, 120'000'000);
  // An absent `maybe` leaves out its key, while one that holds the zero time is still written, as
  // null.
  const Case cases[] = {
      {"offset and fraction dropped", {morning, std::nullopt, morning},
       R"({"at":"2026-05-01T07:30:00Z","precise":"2026-05-01T07:30:00.999Z"})"},
      {"zero times", {Time{}, Time{}, Time{}},
       R"({"at":null,"maybe":null,"precise":"0001-01-01T00:00:00Z"})"},
      {"precise trims zeros", {fraction, std::nullopt, fraction},
       R"({"at":"2026-05-01T07:30:00Z","precise":"2026-05-01T07:30:00.12Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = json::Encode(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ContractTime, ReadsRfc3339WithOffsetOrNull) {
  Result<Times> got = json::Decode<Times>(
      R"({"at":"2026-05-01T09:30:00.123+02:00","maybe":null,"precise":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->at, FromCivil(2026, 5, 1, 7, 30, 0, 123'000'000));
  EXPECT_FALSE(got->maybe.has_value());
  EXPECT_TRUE(IsZero(got->precise));

  // Text that is no time, a number, and a date without a time of day each fail the whole decode.
  for (const char* bad : {R"({"at":"yesterday"})", R"({"at":12})", R"({"at":"2026-05-01"})"}) {
    SCOPED_TRACE(bad);
    Result<Times> r = json::Decode<Times>(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
  }
}

struct WithID {
  RequestID id;
};
KESH_JSON_RECORD(WithID, KESH_F(id, "id", json::kOmitEmpty));

TEST(RequestIDTest, OnlyTextIsAnId) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"id":"c-1"})", "c-1"}, {R"({"id":42})", ""},      {R"({"id":null})", ""},
      {R"({"id":true})", ""},     {R"({"id":["a"]})", ""},   {R"({"id":{"a":"b"}})", ""},
      {R"({"id":""})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<WithID> got = json::Decode<WithID>(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->id.value, c.want);
  }
  EXPECT_EQ(*json::Encode(WithID{"a<b"}), R"({"id":"a\u003cb"})");
  EXPECT_EQ(*json::Encode(WithID{}), "{}");
}

struct WithRev {
  std::optional<Rev> rev;
};
KESH_JSON_RECORD(WithRev, KESH_F(rev, "rev", json::kOmitEmpty));

TEST(RevTest, ReadsEitherShapeAndNeverFails) {
  struct Case {
    const char* in;
    Rev want;
  };
  // Two outcomes look alike but differ: -2 is a readable integer that is dropped, so the map is
  // present and empty, while "3" or 1.5 discards the map and leaves `many` absent.
  const Case cases[] = {
      {R"({"rev":{"agents":3,"sessions":0}})", Rev::Many({{"agents", 3}})},
      {R"({"rev":{"agents":-2}})", Rev::Many({})},
      {R"({"rev":{"agents":"3"}})", Rev{}},
      {R"({"rev":{"agents":1.5}})", Rev{}},
      {R"({"rev":{"agents":null,"work":4}})", Rev::Many({{"work", 4}})},
      {R"({"rev":7})", Rev::One(7)},
      {R"({"rev":-1})", Rev{}},
      {R"({"rev":0})", Rev{}},
      {R"({"rev":"7"})", Rev{}},
      {R"({"rev":[7]})", Rev{}},
      {R"({"rev":2.5})", Rev{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<WithRev> got = json::Decode<WithRev>(c.in);
    ASSERT_TRUE(got) << got.error().text();
    // For these inputs even a value that reads as nothing leaves the optional set, so having a
    // `rev` key does not mean having a usable revision.
    ASSERT_TRUE(got->rev.has_value());
    EXPECT_EQ(*got->rev, c.want);
  }
}

TEST(RevTest, OfKnowsOnlyPositiveRevisions) {
  Rev many = Rev::Many({{"agents", 3}});
  EXPECT_EQ(many.Of("agents"), std::make_pair(int64_t{3}, true));
  EXPECT_EQ(many.Of("sessions"), std::make_pair(int64_t{0}, false));
  // A single revision answers for whatever topic is asked, as it holds no topic name to compare.
  EXPECT_EQ(Rev::One(5).Of("anything"), std::make_pair(int64_t{5}, true));
  EXPECT_EQ(Rev{}.Of("agents"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(RevOf(std::nullopt, "agents"), std::make_pair(int64_t{0}, false));
  // A many-revision ignores `one`, even when it is set.
  EXPECT_EQ((Rev{9, Revs{}}).Of("agents"), std::make_pair(int64_t{0}, false));
}

TEST(RevTest, WritesObjectWhenManyElseNumber) {
  EXPECT_EQ(*json::Encode(WithRev{Rev::One(4)}), R"({"rev":4})");
  // An empty map is still written, as {}; here kOmitEmpty drops the key only when the optional
  // itself is absent.
  EXPECT_EQ(*json::Encode(WithRev{Rev::Many({})}), R"({"rev":{}})");
  EXPECT_EQ(*json::Encode(WithRev{Rev::Many({{"work", 2}, {"agents", 3}})}),
            R"({"rev":{"agents":3,"work":2}})");
  EXPECT_EQ(*json::Encode(WithRev{}), "{}");
}

TEST(SoonerTest, EarliestTimeStillAhead) {
  const Time now = FromUnix(1000);
  const Time zero{};
  struct Case {
    const char* name;
    Time next, t, want;
  };
  // Rows give next, t and the result, with now at 1000: 1010 beats 1020 as the sooner, 990 is
  // already past, and a t equal to now does not count as ahead.
  const Case cases[] = {
      {"first time ahead", zero, FromUnix(1010), FromUnix(1010)},
      {"earlier one wins", FromUnix(1020), FromUnix(1010), FromUnix(1010)},
      {"later one loses", FromUnix(1005), FromUnix(1010), FromUnix(1005)},
      {"past is ignored", FromUnix(1020), FromUnix(990), FromUnix(1020)},
      {"now is not ahead", zero, now, zero},
      {"zero is ignored", FromUnix(1020), zero, FromUnix(1020)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sooner(c.next, c.t, now), c.want);
  }
}

}  // namespace
}  // namespace kesh::wire
