/*
 * Checks the detail's size rule, the cutting of long texts, the status words and the JSON round
 * trip, with no store behind them. Inputs are built to sit exactly on a bound or one byte past it,
 * so a comparison that is off by one fails here.
 */
#include "work/detail.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace kesh::work {
namespace {

// An object of exactly n encoded bytes: {"t":"xxx..."}.
Detail OfSize(size_t n) {
  // The frame takes 8 bytes, 6 before the text and 2 after it. A size under 8 would wrap around in
  // the unsigned subtraction, so callers must pass at least 8.
  return Detail{json::Raw{R"({"t":")" + std::string(n - 8, 'x') + R"("})", false}};
}

TEST(ValidateDetail, PresenceAndTheSizeBound) {
  EXPECT_EQ(ValidateDetail(nullptr).error().text(), "the detail reply contains no task");
  Detail null_json{json::Raw{"null", false}};
  EXPECT_EQ(ValidateDetail(&null_json).error().text(), "the detail reply contains no task");
  Detail empty;
  EXPECT_EQ(ValidateDetail(&empty).error().text(), "the detail reply contains no task");

  Detail at_bound = OfSize(kMaxDetailBytes);
  // Exactly at the bound is accepted and one byte more is refused, so the limit is inclusive.
  EXPECT_TRUE(ValidateDetail(&at_bound));
  Detail over = OfSize(kMaxDetailBytes + 1);
  Status st = ValidateDetail(&over);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrDetailTooLarge));
  EXPECT_EQ(st.error().text(),
            "task details exceed the supported size; read the full task with kesh work show");

  // This is neither blank nor null, so it passes the presence test and is refused by the encoder.
  Detail broken{json::Raw{"{", false}};
  EXPECT_FALSE(ValidateDetail(&broken));
}

TEST(DetailText, CutsOnAWholeCharacterAndSaysSo) {
  // One byte then two-byte characters: byte 32,768 falls inside an "é".
  std::string big = "a";
  while (big.size() < 40000) big += "\xc3\xa9";
  big.resize(40000);
  DetailText cut = detailText(big, 40000);
  EXPECT_LE(cut.Text.size(), kMaxDetailLongText);
  // One single byte and 16383 pairs make 32767; the next pair would end at 32769, past the bound.
  EXPECT_EQ(cut.Text.size(), kMaxDetailLongText - 1);
  EXPECT_TRUE(ValidUTF8(cut.Text));
  EXPECT_TRUE(cut.Truncated);
  EXPECT_EQ(cut.FullBytes, 40000);

  const std::string exact(kMaxDetailLongText, 'x');
  DetailText whole = detailText(exact, static_cast<int64_t>(exact.size()));
  EXPECT_EQ(whole.Text, exact);
  EXPECT_FALSE(whole.Truncated);

  // A bad byte inside the first 32,768 ends the kept prefix there.
  std::string bad(kMaxDetailLongText + 10, 'y');
  // The text is longer than the bound, so it is scanned and ends before index 100, leaving 100
  // bytes. A shorter text would not be scanned at all.
  bad[100] = '\xff';
  DetailText early = detailText(bad, static_cast<int64_t>(bad.size()));
  EXPECT_EQ(early.Text, std::string(100, 'y'));
  EXPECT_TRUE(early.Truncated);

  // A short text is kept as it is, bad bytes too, for the check to refuse.
  DetailText shortBad = detailText("ab\xff", 3);
  EXPECT_EQ(shortBad.Text, "ab\xff");
  EXPECT_FALSE(shortBad.Truncated);

  // Only the first characters were read: the full length decides.
  DetailText read = detailText("abc", 90000);
  EXPECT_TRUE(read.Truncated);
  EXPECT_EQ(json::Encode(read).value(), R"({"text":"abc","truncated":true,"full_bytes":90000})");
}

TEST(DetailErrorStatus, SentinelsThroughWrapping) {
  struct Case {
    Error err;
    std::string_view want;
  };
  // The wrapped cases show that the match sees through one or more layers. The others show that an
  // equal text or an equal code is not enough for a status word of its own.
  const Case cases[] = {
      {Wrap(kErrDetailBusy, "work: reading T-1"), "busy"},
      {Wrap(kErrNotFound, "work"), "not_found"},
      {kErrDetailTooLarge, "too_large"},
      {Wrap(Wrap(kErrDetailUnsupported, "a"), "b"), "unsupported"},
      {Error(Code::kNotFound, "no such task"), "unavailable"},  // the text alone is not the sentinel
      {Error(Code::kInternal, "disk"), "unavailable"},
      {Wrap(kErrUnreachable, "dialing"), "unavailable"},
      {Error(Code::kInvalidArgument, "the detail reply contains no task"), "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.text());
    EXPECT_EQ(DetailErrorStatus(c.err), c.want);
  }
  EXPECT_EQ(Error(kErrDetailBusy).text(), "task detail readers are busy; try Refresh shortly");
  EXPECT_EQ(Error(kErrDetailUnsupported).text(),
            "the configured work service does not provide the bounded detail endpoint");
}

// The record stores the raw text on decoding and writes it back on encoding, so keys it knows
// nothing about survive.
TEST(DetailRecord, CarriesTheReadersJSONUnchanged) {
  auto d = json::Decode<Detail>(R"({"id":"T-4","lists":[1,2]})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(json::Encode(*d).value_or(""), R"({"id":"T-4","lists":[1,2]})");
}

}  // namespace
}  // namespace kesh::work
