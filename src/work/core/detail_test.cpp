/*
 * Checks the rules a task detail must meet before it is sent, how long texts are cut, and how
 * errors become status words. The validation test starts each case from a fresh valid record,
 * applies one change and compares the resulting error text, so the base record has to pass by
 * itself. Helpers build that record, an open question and a record padded to an exact JSON size.
 * The remaining tests call the text cutter and the status mapping directly, with inputs chosen at
 * the edges of their bounds.
 */
#include "work/core/detail.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/utf8.h"

namespace kesh::work {
namespace detail_tests {
namespace {

// Must not be the zero time: the cases treat a zero Time as a missing one, as "no update time"
// shows.
const Time kAt = FromCivil(2026, 5, 2, 10, 0);

// The smallest record that may be sent.
Detail Good() {
  Detail d;
  d.Task.ID = "T-1";
  // 14 is the byte length of the title; a full length that disagrees with the text would make the
  // base record fail.
  d.Task.Title = detailText("Tidy the build", 14);
  d.Task.State = "ready";
  d.Task.Assignment = "builder";
  d.Task.CreatedAt = kAt;
  d.Task.UpdatedAt = kAt;
  // An absent list is refused as missing while an empty one passes, so each list has to be created
  // even though nothing goes into it.
  d.Artifacts.Items.emplace();
  d.Blockers.Items.emplace();
  d.Blocking.Items.emplace();
  d.Refs.Items.emplace();
  d.Paths.Items.emplace();
  d.Touched.Items.emplace();
  d.Attempts.Items.emplace();
  return d;
}

// A complete open question: the answer and its time stay unset, and the options list exists but is
// empty. Cases take this and break a single part, so the error they see comes from that part.
DetailQuestion Asked() {
  DetailQuestion q;
  q.ID = 3;
  q.Status = "open";
  q.Question = detailText("Which colour?", 13);
  q.AskedAt = kAt;
  q.ChosenOptions.Items.emplace();
  return q;
}

// Sends the record to exactly n bytes of JSON through bridge documents,
// the one list without a cap of its own.
void PadTo(Detail& d, size_t n) {
  // Measures by encoding the whole record, so field names, quotes and commas count too. The loop
  // stops 4,200 bytes short because a document with a 4,000-byte label also costs a few dozen
  // bytes of field names; a smaller margin could overshoot n.
  auto size = [&] { return json::Encode(d).value().size(); };
  while (size() + 4200 < n) d.Documents.push_back(PlanDocument{.Label = std::string(4000, 'x')});
  // The last document goes in with an empty label first, so that its fixed cost is already part of
  // the size measured next.
  d.Documents.push_back(PlanDocument{});
  const size_t now = size();
  // Guards the subtraction below, which is unsigned and would wrap to a huge length if the record
  // were already past n.
  ASSERT_LE(now, n);
  // An 'x' takes one byte in JSON, so n - now of them close the gap exactly: with 500 bytes
  // missing the label gets 500.
  d.Documents.back().Label = std::string(n - now, 'x');
  ASSERT_EQ(size(), n);
}

TEST(ValidateDetail, TheChecksInOrder) {
  // Taken from the sentinel, so the cases follow its wording if that changes.
  const std::string kTooLarge = Error(kErrDetailTooLarge).text();
  struct Case {
    std::string name;
    std::function<void(Detail&)> change;
    std::string want;  // empty: passes
  };
  // The bounds are tested at the edge: a summary of 4,096 bytes passes and 4,097 fails, and 25
  // refs or 21 attempts are one over their caps. Fields that are never written to JSON are held to
  // the text bound as well.
  const Case cases[] = {
      {"nothing changed", [](Detail&) {}, ""},
      {"no task id", [](Detail& d) { d.Task.ID.clear(); }, "the detail reply contains no task"},
      {"blocking present and empty", [](Detail& d) { d.Blocking.Items.emplace(); }, ""},
      {"blocking items missing", [](Detail& d) { d.Blocking.Items.reset(); },
       "the detail reply is missing required task fields or lists"},
      {"no update time", [](Detail& d) { d.Task.UpdatedAt = Time{}; },
       "the detail reply is missing required task fields or lists"},
      {"no assignment", [](Detail& d) { d.Task.Assignment.clear(); },
       "the detail reply is missing required task fields or lists"},
      {"a named path seen in a session",
       [](Detail& d) { d.Paths.Items->push_back(DetailPath{"src/a.cpp", "session", kAt}); },
       "named path has no text provenance"},
      {"a touched file named in text", [](Detail& d) { d.Touched.Items->push_back(Path{"src/a.cpp", "text", kAt}); },
       "observed file has no session provenance"},
      {"an open question", [](Detail& d) { d.LatestQuestion = Asked(); }, ""},
      {"a question of no status",
       [](Detail& d) {
         d.LatestQuestion = Asked();
         // Neither "open" nor "answered", the two statuses a question may have.
         d.LatestQuestion->Status = "maybe";
       },
       "the detail reply contains an incomplete question"},
      {"a question without its options list",
       [](Detail& d) {
         d.LatestQuestion = Asked();
         d.LatestQuestion->ChosenOptions.Items.reset();
       },
       "the detail reply contains an incomplete question"},
      {"an answered question without the answer",
       [](Detail& d) {
         d.LatestQuestion = Asked();
         d.LatestQuestion->Status = "answered";
         // The time is set so that the answer text is the only thing lacking.
         d.LatestQuestion->AnsweredAt = kAt;
       },
       "the answered question has no answer evidence"},
      {"a completion without its event",
       [](Detail& d) {
         d.LatestCompletion.emplace();
         // The time and the outputs list are filled in; only the event id is left at 0.
         d.LatestCompletion->At = kAt;
         d.LatestCompletion->Outputs.Items.emplace();
       },
       "the detail reply contains an incomplete completion"},
      {"24 addenda, none more, yet more said",
       [](Detail& d) {
         d.Addenda.emplace();
         d.Addenda->Items.emplace(24, DetailAddendum{.ID = 1, .Kind = "finding", .At = kAt});
         // More stays 0 while the flag says there is more, and the two have to agree. The 24 items
         // are within the list cap, so size is not the cause.
         d.Addenda->HasMore = true;
       },
       "the detail reply contains an incomplete addenda list"},
      {"addenda with 3 more",
       [](Detail& d) {
         d.Addenda.emplace();
         d.Addenda->Items.emplace(24, DetailAddendum{.ID = 1, .Kind = "finding", .At = kAt});
         // Stands for 27 addenda: 24 carried and 3 counted beyond them, with the flag matching the
         // count.
         d.Addenda->More = 3;
         d.Addenda->HasMore = true;
       },
       ""},
      {"an addendum without its kind",
       [](Detail& d) {
         d.Addenda.emplace();
         d.Addenda->Items.emplace(1, DetailAddendum{.ID = 1, .At = kAt});
       },
       "the detail reply contains an incomplete addendum"},
      {"absorbed list of negative more",
       [](Detail& d) {
         d.Absorbed.emplace();
         d.Absorbed->Items.emplace();
         d.Absorbed->More = -1;
       },
       "the detail reply contains an incomplete absorbed list"},
      {"an absorbed task without its time",
       [](Detail& d) {
         d.Absorbed.emplace();
         // FoldedAt keeps its zero value, which counts as missing.
         d.Absorbed->Items.emplace(1, DetailAbsorbedTask{.ID = "T-2"});
       },
       "the detail reply contains an incomplete absorbed task"},
      {"completed yet folded into another",
       [](Detail& d) {
         // FoldedInto is accepted only together with the state "folded", as the next case shows.
         d.Task.State = "completed";
         d.Task.FoldedInto = "T-9";
       },
       "the detail reply names a task this one was folded into, and it is not folded"},
      {"folded into another",
       [](Detail& d) {
         d.Task.State = "folded";
         d.Task.FoldedInto = "T-9";
       },
       ""},
      {"a summary of 4,096 bytes", [](Detail& d) { d.Task.Summary = std::string(4096, 's'); }, ""},
      {"a summary of 4,097 bytes", [](Detail& d) { d.Task.Summary = std::string(4097, 's'); }, kTooLarge},
      {"a summary that is not UTF-8", [](Detail& d) { d.Task.Summary = "ab\xff"; }, kTooLarge},
      {"a long text that says it was cut and was not",
       [](Detail& d) { d.Description = DetailText{std::string(10, 'd'), true, 10}; }, kTooLarge},
      {"a long text longer than its full length",
       [](Detail& d) { d.Description = DetailText{std::string(10, 'd'), false, 4}; }, kTooLarge},
      {"a long text of 32,769 bytes",
       [](Detail& d) { d.Description = DetailText{std::string(32769, 'd'), false, 32769}; }, kTooLarge},
      {"a 5,000-byte text among the refs that are never written",
       [](Detail& d) { d.StandingRefs.push_back(Ref{.Kind = "issue", .ID = std::string(5000, '1')}); }, kTooLarge},
      {"a 5,000-byte agent of an attempt, never written",
       [](Detail& d) { d.Attempts.Items->push_back(DetailAttempt{.N = 1, .Agent = std::string(5000, 'a')}); },
       kTooLarge},
      {"a 5,000-byte basis of the standing, never written",
       [](Detail& d) { d.Standing = Standing{.word = "ready", .basis = std::string(5000, 'b')}; }, kTooLarge},
      {"a 5,000-byte open blocker id", [](Detail& d) { d.OpenBlockers.push_back(std::string(5000, 'T')); },
       kTooLarge},
      {"25 refs", [](Detail& d) { d.Refs.Items->resize(25, DetailRef{.Kind = "issue", .ID = "1"}); }, kTooLarge},
      {"21 attempts", [](Detail& d) { d.Attempts.Items->resize(21, DetailAttempt{.N = 1}); }, kTooLarge},
      {"25 chosen options",
       [](Detail& d) {
         d.LatestQuestion = Asked();
         d.LatestQuestion->ChosenOptions.Items->resize(25, DetailOption{"a", "A"});
       },
       kTooLarge},
      {"a chosen option's label of 1,025 bytes",
       [](Detail& d) {
         d.LatestQuestion = Asked();
         // One byte over the label's own bound of 1,024, yet far below the 4,096 for other texts,
         // so only the tighter bound can refuse it.
         d.LatestQuestion->ChosenOptions.Items->push_back(DetailOption{"a", std::string(1025, 'l')});
       },
       kTooLarge},
      {"7 outputs",
       [](Detail& d) {
         d.LatestCompletion.emplace();
         d.LatestCompletion->EventID = 4;
         d.LatestCompletion->At = kAt;
         // Seven outputs break the cap of 6 but would fit the general list cap of 24. The event id
         // and time are set, so the completion is otherwise complete.
         d.LatestCompletion->Outputs.Items.emplace(7, DetailArtifact{.Kind = "url"});
       },
       kTooLarge},
      {"1,048,576 bytes of JSON", [](Detail& d) { PadTo(d, kMaxDetailBytes); }, ""},
      {"1,048,577 bytes of JSON", [](Detail& d) { PadTo(d, kMaxDetailBytes + 1); }, kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Detail d = Good();
    c.change(d);
    // Kept to show that validation leaves the record as it was, whether it passes or fails.
    const Detail before = d;
    Status st = ValidateDetail(&d);
    EXPECT_EQ(d, before);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      // The checks below read the error, which a passing status does not have.
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    // The status word is matched on the sentinel, not the text, so "too_large" here also proves
    // that the error carries the sentinel. The consistency errors have no word of their own and
    // fall to "unavailable".
    EXPECT_EQ(DetailErrorStatus(st.error()), c.want == kTooLarge ? "too_large" : "unavailable");
  }
  // A null record is reported just like one without a task id.
  EXPECT_EQ(ValidateDetail(nullptr).error().text(), "the detail reply contains no task");
}

TEST(DetailText, CutsOnAWholeCharacterAndSaysSo) {
  // One byte then two-byte characters: byte 32,768 falls inside an "é".
  std::string big = "a";
  while (big.size() < 40000) big += "\xc3\xa9";
  // The loop ends at 40,001 bytes, so this halves the last character. That lies beyond the kept
  // part and does not affect the cut.
  big.resize(40000);
  DetailText cut = detailText(big, 40000);
  EXPECT_LE(cut.Text.size(), kMaxDetailLongText);
  // The first 32,768 bytes would end on the lead byte of an "é", so the cut backs up by one to
  // 32,767.
  EXPECT_EQ(cut.Text.size(), kMaxDetailLongText - 1);
  EXPECT_TRUE(ValidUTF8(cut.Text));
  EXPECT_TRUE(cut.Truncated);
  EXPECT_EQ(cut.FullBytes, 40000);

  // Exactly at the bound nothing is cut; only a longer text is.
  const std::string exact(kMaxDetailLongText, 'x');
  DetailText whole = detailText(exact, static_cast<int64_t>(exact.size()));
  EXPECT_EQ(whole.Text, exact);
  EXPECT_FALSE(whole.Truncated);

  // A bad byte inside the first 32,768 ends the kept prefix there.
  std::string bad(kMaxDetailLongText + 10, 'y');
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
  // Three bytes are far below the bound, but the column holds 90,000, so the text has to be marked
  // as cut.
  EXPECT_TRUE(read.Truncated);
  EXPECT_EQ(json::Encode(read).value(), R"({"text":"abc","truncated":true,"full_bytes":90000})");
}

TEST(DetailErrorStatus, SentinelsThroughWrapping) {
  struct Case {
    Error err;
    std::string_view want;
  };
  // The sentinel is found through one or two layers of wrapping. An error with no matching
  // sentinel falls back to "unavailable", even if its code or text looks like one that has a word.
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

}  // namespace
}  // namespace detail_tests
}  // namespace kesh::work
