/*
 * Checks how times travel to and from JSON by passing one record, whose members mix time flavours
 * and omit options, through the encoder and decoder. Written output is compared as whole JSON
 * text, so a member that should be absent shows up as clearly as a wrong value. Reading is
 * compared by value and, for bad input, by exact error text.
 */
#include "base/json_time.h"

#include <gtest/gtest.h>

namespace kesh::json::ttest {

struct Stamps {
  Time at{};
  std::optional<Time> last;
  Time precise{};
  Time stored{};
  Time maybe_zero{};
  std::vector<Time> marks;
};
KESH_JSON_RECORD(Stamps,
                 KESH_F(at, "at", kTimeSeconds, kOmitEmpty),
                 KESH_F(last, "last", kTimeSeconds, kOmitEmpty),
                 KESH_F(precise, "precise", kTimeNano),
                 KESH_F(stored, "stored", kTimeNine),
                 KESH_F(maybe_zero, "maybe_zero", kTimeNano, kOmitZero),
                 KESH_F(marks, "marks", kTimeSeconds, kOmitEmpty));

namespace {

// Throws away the error path, so it fits only literals that parse.
Time T(std::string_view s) { return ParseRFC3339(s).value(); }

TEST(JsonTime, ZeroTimesPerFlavour) {
  // omit-empty never drops a non-optional time: the zero time is null.
  EXPECT_EQ(Encode(Stamps{}).value(),
            R"({"at":null,"precise":"0001-01-01T00:00:00Z","stored":""})");
  Stamps s;
  // An optional that holds the zero time is not empty: omit-empty keeps it and it writes null,
  // while the unset one above vanishes.
  s.last = Time{};
  EXPECT_EQ(Encode(s).value(),
            R"({"at":null,"last":null,"precise":"0001-01-01T00:00:00Z","stored":""})");
}

TEST(JsonTime, FlavoursWriteTheirForms) {
  Stamps s;
  // The fraction is cut, not rounded: 09:30:00.999+02:00 becomes 07:30:00Z, where rounding would
  // give 07:30:01Z.
  s.at = T("2026-05-01T09:30:00.999+02:00");
  s.precise = T("2026-05-01T09:30:00.120+02:00");
  s.stored = T("2026-05-01T09:30:00.12Z");
  s.maybe_zero = T("2026-05-01T09:30:00Z");
  s.marks = {T("2026-05-01T00:00:01Z")};
  EXPECT_EQ(Encode(s).value(),
            R"({"at":"2026-05-01T07:30:00Z","precise":"2026-05-01T07:30:00.12Z",)"
            R"("stored":"2026-05-01T09:30:00.120000000Z","maybe_zero":"2026-05-01T09:30:00Z",)"
            R"("marks":["2026-05-01T00:00:01Z"]})");
}

TEST(JsonTime, Reading) {
  auto r = Decode<Stamps>(R"({"at":"2026-05-01T09:30:00.123+02:00","last":null,)"
                          R"("precise":"0001-01-01T00:00:00Z","stored":"",)"
                          R"("maybe_zero":"2026-05-01T09:30:00.5Z"})");
  ASSERT_TRUE(r) << r.error().text();
  // The fraction survives reading, though the same flavour drops it when writing.
  EXPECT_EQ(r->at, T("2026-05-01T07:30:00.123Z"));
  EXPECT_FALSE(r->last.has_value());
  EXPECT_TRUE(IsZero(r->precise));
  EXPECT_TRUE(IsZero(r->stored));
  EXPECT_EQ(r->maybe_zero, T("2026-05-01T09:30:00.5Z"));

  // The contract time reads null as zero; the precise time leaves it alone.
  Stamps keep;
  // Both members start non-zero so that a null that resets and a null that is skipped give
  // different results.
  keep.at = T("2026-01-01T00:00:00Z");
  keep.precise = keep.at;
  ASSERT_TRUE(DecodeInto(R"({"at":null,"precise":null})", keep));
  EXPECT_TRUE(IsZero(keep.at));
  EXPECT_EQ(keep.precise, T("2026-01-01T00:00:00Z"));
  // The year-1 zero in the contract's form is our zero, not a wrapped time.
  ASSERT_TRUE(DecodeInto(R"({"at":"0001-01-01T00:00:00Z"})", keep));
  EXPECT_TRUE(IsZero(keep.at));

  struct Case {
    std::string in;
    std::string want;
  };
  // A number draws a different message from each flavour. Years 0024 and 4052 are well formed but
  // refused as out of range.
  const Case cases[] = {
      {R"({"at":"yesterday"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": )"
       R"(cannot parse "yesterday" as "2006")"},
      {R"({"at":5})",
       "json: cannot unmarshal number into Go struct field Stamps.at of type string"},
      {R"({"precise":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"at":"0024-01-01T00:00:00Z"})",
       R"(parsing time "0024-01-01T00:00:00Z": time out of range)"},
      {R"({"precise":"4052-01-01T10:00:05Z"})",
       R"(parsing time "4052-01-01T10:00:05Z": time out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Each case decodes into a fresh record, so no case depends on another.
    auto bad = Decode<Stamps>(c.in);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), c.want);
  }
}

}  // namespace
}  // namespace kesh::json::ttest
