/*
 * Turns stored text into the work records and back, and derives the words and orderings shown from
 * them. Stored text passes through a decode and encode pair for each kind, where blank text and an
 * absent value stand for each other and a codec failure comes back wrapped with what was being
 * read or written. The readings of a task, such as its hold or last answer, are computed on each
 * call from the events and questions already loaded, so they rely on those lists running oldest to
 * newest. Nothing here queries the store or keeps changing state; the word lists are built once
 * and then only read.
 */
#include "work/core/records.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_lex.h"
#include "base/strings.h"
#include "work/core/ids.h"
#include "work/core/repository.h"
#include "work/core/verdicts.h"
#include "work/core/words.h"

namespace kesh::work {

namespace records_internal {

// The wire forms of SatisfiedBy: written with its number as text, read with
// the number raw so digits and strings both pass.
struct SatisfiedByOut {
  std::string URL, Repo, Number, State;
};
KESH_JSON_RECORD(SatisfiedByOut, KESH_F(URL, "url", json::kOmitEmpty),
                 KESH_F(Repo, "repo", json::kOmitEmpty), KESH_F(Number, "number", json::kOmitEmpty),
                 KESH_F(State, "state", json::kOmitEmpty));
struct SatisfiedByIn {
  std::string URL, Repo;
  // Kept undecoded because the kind of value is not known yet; the codec's Decode looks at the raw
  // text and picks the path for a string or a number.
  json::Raw Number;
  std::string State;
};
KESH_JSON_RECORD(SatisfiedByIn, KESH_F(URL, "url"), KESH_F(Repo, "repo"), KESH_F(Number, "number"),
                 KESH_F(State, "state"));

// The one member of an "answered" event's data the hold reading needs.
struct HeldFor {
  std::string HeldFor_;
};
KESH_JSON_RECORD(HeldFor, KESH_F(HeldFor_, "held_for"));

bool Contains(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace records_internal

const std::vector<std::string>& taskStates() {
  // Built on first use and never freed, so the returned reference stays valid even for code that
  // runs during static destruction. The other word lists do the same.
  static const auto* kWords = new std::vector<std::string>{
      "ready", "blocked", "active", "waiting_for_human", "completed",
      "failed", "folded", "draft", "declined"};
  return *kWords;
}

const std::vector<std::string>& openStates() {
  static const auto* kWords =
      new std::vector<std::string>{"ready", "blocked", "active", "waiting_for_human"};
  return *kWords;
}

bool IsOpenState(std::string_view state) { return records_internal::Contains(openStates(), state); }
bool IsEndedState(std::string_view state) {
  return records_internal::Contains(endedStates(), state);
}

const std::vector<std::string>& attemptOutcomes() {
  static const auto* kWords = new std::vector<std::string>{"completed", "failed", "handed_off",
                                                           "expired", "asked_human"};
  return *kWords;
}

const std::vector<std::string>& questionKinds() {
  static const auto* kWords = new std::vector<std::string>{"words", "one_of", "any_of"};
  return *kWords;
}

const std::vector<std::string>& answerChannels() {
  static const auto* kWords = new std::vector<std::string>{"app", "cli", "relay", "event", "rule"};
  return *kWords;
}

const std::vector<std::string>& subjectKinds() {
  static const auto* kWords = new std::vector<std::string>{"task", "step", "round"};
  return *kWords;
}

std::string FindingsLine(const std::optional<FindingsTally>& tally) {
  // A zero total gives no line at all. The noun follows the total and not the done count: 0 of 1
  // reads "0 of 1 finding done", 1 of 3 reads "1 of 3 findings done".
  if (!tally || tally->Total == 0) return {};
  return fmt::format("{} of {} {} done", tally->Done, tally->Total,
                     tally->Total == 1 ? "finding" : "findings");
}

Result<std::vector<QuestionOption>> decodeOptions(std::string_view text) {
  if (TrimSpace(text).empty()) return std::vector<QuestionOption>{};
  auto v = json::Decode<std::vector<QuestionOption>>(text);
  if (!v) return ::kesh::Fail(Wrap(std::move(v).error(), "work: reading a question's options"));
  return std::move(*v);
}

namespace {

// An array of plain strings (no escape, no control or non-ASCII byte), the
// shape every stored id list has, read without the general decoder; none
// for anything else, which the decoder then reads or refuses.
std::optional<std::vector<std::string>> plainIDList(std::string_view text) {
  size_t i = 0;
  auto skip = [&] {
    i = json::SkipSpace(text, i);
  };
  skip();
  if (i == text.size() || text[i] != '[') return std::nullopt;
  ++i;
  skip();
  std::vector<std::string> out;
  // The empty array is settled before the loop, since the loop demands a string at each turn. That
  // is also why a trailing comma, as in `["a",]`, yields none.
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (i == text.size() || text[i] != '"') return std::nullopt;
      const size_t from = ++i;
      while (i < text.size() && text[i] != '"') {
        const auto c = static_cast<unsigned char>(text[i]);
        // The bytes between the quotes are copied as they are, which equals the decoded string
        // only when there is no escape. Control and non-ASCII bytes are left for the decoder to
        // judge.
        if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
        ++i;
      }
      if (i == text.size()) return std::nullopt;
      out.emplace_back(text.substr(from, i - from));
      ++i;
      skip();
      if (i < text.size() && text[i] == ',') {
        ++i;
        skip();
        continue;
      }
      if (i < text.size() && text[i] == ']') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip();
  // Anything but space after the closing bracket disqualifies the text, so a valid array followed
  // by junk is not accepted here.
  if (i != text.size()) return std::nullopt;
  return out;
}

}  // namespace

Result<std::vector<std::string>> decodeIDs(std::string_view text) {
  if (TrimSpace(text).empty()) return std::vector<std::string>{};
  // Tried first to spare the general decoder; an empty array `[]` also ends here, as an empty
  // list.
  if (auto plain = plainIDList(text)) return std::move(*plain);
  auto v = json::Decode<std::vector<std::string>>(text);
  if (!v) return ::kesh::Fail(Wrap(std::move(v).error(), "work: reading option ids"));
  return std::move(*v);
}

Result<std::optional<QuestionPrepared>> decodePrepared(std::string_view text) {
  if (TrimSpace(text).empty()) return std::optional<QuestionPrepared>{};
  auto v = json::Decode<QuestionPrepared>(text);
  if (!v) return ::kesh::Fail(Wrap(std::move(v).error(), "work: decoding a question's prepared reading"));
  return std::optional<QuestionPrepared>(std::move(*v));
}

Result<std::string> encodeOptions(const std::vector<QuestionOption>& options) {
  // No options become empty text and not `[]`; decodeOptions reads that back as an empty list.
  if (options.empty()) return std::string();
  auto s = json::Encode(options);
  if (!s) return ::kesh::Fail(Wrap(std::move(s).error(), "work: encoding a question's options"));
  return std::move(*s);
}

Result<std::string> encodeIDs(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::string();
  auto s = json::Encode(ids);
  if (!s) return ::kesh::Fail(Wrap(std::move(s).error(), "work: encoding option ids"));
  return std::move(*s);
}

Result<std::string> encodePrepared(const std::optional<QuestionPrepared>& prepared) {
  // Tests presence, not content: a reading that exists but has empty fields is still encoded.
  if (!prepared) return std::string();
  auto s = json::Encode(*prepared);
  if (!s) return ::kesh::Fail(Wrap(std::move(s).error(), "work: encoding the prepared reading"));
  return std::move(*s);
}

std::string Attempt::HowItEnded() const {
  if (TrimSpace(EndedBy).empty()) return "the last try expired";
  return EndingWords(EndedBy);
}

std::string HumanRequest::Subject() const {
  // StepPlan decides which form is used, so a question that carries both a plan and a task id is
  // named by its step.
  if (!StepPlan.empty()) return StepPlan + "/" + StepKey;
  return TaskID;
}

std::string Said(const HumanRequest& q) {
  std::vector<std::string> parts;
  std::vector<std::string> labels;
  // Labels follow the order of ChosenOptions, not of Options. An id that matches no option adds
  // nothing, and the first option with a matching id wins.
  for (const std::string& id : q.ChosenOptions) {
    for (const QuestionOption& o : q.Options) {
      if (o.ID == id) {
        labels.push_back(o.Label);
        break;
      }
    }
  }
  if (!labels.empty()) {
    parts.push_back(Join(labels, ", "));
  } else if (q.Answered() && q.Kind == "any_of" && !q.Options.empty() && q.ChosenOptions.empty()) {
    parts.push_back("none of the options, deliberately");
  }
  std::string_view words = TrimSpace(q.Answer);
  // With labels "A" and "B" and the answer " soon ", the result is "A, B — soon"; with nothing
  // chosen and no words it is empty text, except in the case above.
  if (!words.empty()) parts.emplace_back(words);
  return Join(parts, " — ");
}

HoldReading TaskDetail::Hold() const {
  // Walks from the back, so the first match is the newest event of that kind. The pointer refers
  // into Events and is valid only while that list is unchanged.
  auto newest = [&](std::string_view kind) -> const ::kesh::work::Event* {
    for (auto it = Events.rbegin(); it != Events.rend(); ++it)
      if (it->Kind == kind) return &*it;
    return nullptr;
  };
  HoldReading r;
  // A current hold wins over any earlier release: the released part stays empty whenever the task
  // is reserved.
  if (!Task.ReservedFor.empty()) {
    r.heldFor = Task.ReservedFor;
    // Only the newest answer is looked at. If its data is missing, unreadable or names no session,
    // the hold is still reported, just without a start time.
    if (const auto* e = newest("answered"); e && !e->Data.empty()) {
      auto data = json::Decode<records_internal::HeldFor>(e->Data.bytes);
      if (data && !data->HeldFor_.empty()) r.heldSince = e->At;
    }
    return r;
  }
  const auto* release = newest("hold_released");
  // A past release is reported only while the task is ready; in other states the reading stays
  // empty.
  if (release == nullptr || Task.State != "ready") return r;
  for (std::string_view kind : {"answered", "claimed"}) {
    // A claim or answer at the release's instant or later makes it stale.
    if (const auto* e = newest(kind); e && !(e->At < release->At)) return r;
  }
  auto data = json::Decode<HoldRelease>(release->Data.bytes);
  // Release data that cannot be decoded, or that names no session, is treated as no release and
  // not as an error.
  if (!data || data->Session.empty()) return r;
  r.released = std::move(*data);
  return r;
}

std::optional<HumanRequest> TaskDetail::LastAnswer() const {
  for (auto it = Questions.rbegin(); it != Questions.rend(); ++it)
    if (it->AnsweredAt) return *it;
  return std::nullopt;
}

StepID SplitStepID(std::string_view id) {
  std::string_view s = TrimSpace(id);
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view plan = s.substr(0, slash), key = s.substr(slash + 1);
  // Both halves must match, or the result is the default with ok false and empty fields. The views
  // point into the caller's text, so the result copies them.
  if (!MatchesPlanID(plan) || !MatchesStepKey(key)) return {};
  return StepID{std::string(plan), std::string(key), true};
}

bool IsExplorationID(std::string_view id) { return MatchesExplorationID(TrimSpace(id)); }

std::string SubjectKind(std::string_view id) {
  std::string_view s = TrimSpace(id);
  if (SplitStepID(s).ok) return "step";
  // Without a slash, find gives npos and substr returns the whole text, so the second test repeats
  // the first. With "E-3/round-1" it tests "E-3".
  if (IsExplorationID(s) || IsExplorationID(s.substr(0, s.find('/')))) return "round";
  return "task";
}

std::pair<std::string, std::vector<std::string>> inArgs(const std::vector<std::string>& ids) {
  std::string marks;
  // Three ids give "?,?,?". The marks and the arguments must be used together, since each mark is
  // bound by position; an empty list gives empty marks.
  for (size_t i = 0; i < ids.size(); ++i) marks += i ? ",?" : "?";
  return {std::move(marks), ids};
}

std::string CapacityConflict(std::string_view agent) {
  std::string who = TrimSpace(agent).empty() ? std::string("this agent") : std::string(agent);
  return who + " reports available; its session is capped — treating as exhausted.";
}

bool AnswersPause(std::string_view add_to, bool links,
                  const std::vector<std::string>& separate_from) {
  if (!TrimSpace(add_to).empty() || links) return true;
  // Blank entries do not count, so a list holding only spaces answers nothing.
  return std::any_of(separate_from.begin(), separate_from.end(),
                     [](const std::string& s) { return !TrimSpace(s).empty(); });
}

std::string AddToAfterFiled(std::string_view filed, std::string_view add_to) {
  return fmt::format(
      "this filing's key already filed {}, so it is a task of its own and add_to cannot apply — "
      "nothing was added to {}. If one of them is the same work, say so in your report to your "
      "owner — a later sweep of the board will propose folding the two.",
      filed, TrimSpace(add_to));
}

std::string ClockWordsOn(Time t, Time now) {
  // The offset is taken at t and used for both times, so the same-date test and the printed hour
  // share one clock even if the local offset has changed by now.
  int off = LocalOffset(t);
  if (IsZero(now)) return FormatLayout(t, "15:04", off);
  Civil a = ToCivil(t, off), b = ToCivil(now, off);
  if (a.year == b.year && a.month == b.month && a.day == b.day) return FormatLayout(t, "15:04", off);
  // The limit is strict: a time exactly seven days before now takes the dated form.
  if (now - t < 7 * 24 * kHour) return FormatLayout(t, "Mon 15:04", off);
  return FormatLayout(t, "2 Jan 15:04", off);
}

}  // namespace kesh::work

namespace kesh::json {

void Codec<work::SatisfiedBy>::Encode(Writer& w, const work::SatisfiedBy& s) {
  Write(w, work::records_internal::SatisfiedByOut{s.URL, s.Repo, s.Number, s.State});
}

Status Codec<work::SatisfiedBy>::Decode(DecodeState&, const Value& v, work::SatisfiedBy& out) {
  work::records_internal::SatisfiedByIn in;
  // On failure this returns before out is touched. The number is then set to empty, so the early
  // return for a missing or null number leaves none.
  KESH_TRY(DecodeValue(v, in));
  out = work::SatisfiedBy{in.URL, in.Repo, "", in.State};
  std::string_view raw = TrimSpace(in.Number.bytes);
  if (raw.empty() || raw == "null") return Ok();
  if (raw.front() == '"') {
    // Decoded and not just stripped of its quotes, so escapes are resolved; a quoted "12" and a
    // bare 12 both end as the text 12.
    auto s = json::Decode<std::string>(raw);
    if (!s) return ::kesh::Fail(std::move(s).error());
    out.Number = std::move(*s);
    return Ok();
  }
  auto doc = Document::Parse(raw);
  if (!doc) return ::kesh::Fail(std::move(doc).error());
  Value n = doc->root();
  // Parsing proves the raw text is one JSON value and this proves its kind, so true, arrays and
  // objects are refused with a message naming the field.
  if (!n.IsNumber()) {
    DecodeState st;
    return ::kesh::Fail(Wrap(st.TypeError(n, "json.Number"),
                     "satisfied_by.number is a pull request's number, as digits or text"));
  }
  // The digits are copied as spelled and never go through a numeric type, so a long number loses
  // nothing.
  out.Number = std::string(raw);
  return Ok();
}

}  // namespace kesh::json

namespace kesh::work {

void sortOffers(std::vector<Offer>& offers, std::string_view standing) {
  auto here = [&](const Offer& o) {
    // A blank standing makes this false for each offer, which drops the repository step from the
    // ordering; a task without a repository never counts as here.
    return !TrimSpace(standing).empty() && !o.Task.Repository.empty() &&
           SameRepository(standing, o.Task.Repository);
  };
  std::stable_sort(offers.begin(), offers.end(), [&](const Offer& a, const Offer& b) {
    // Each key decides only when the ones before it tie: a newer continuation comes before an
    // older task in the standing repository, which comes before a still older one elsewhere.
    if (a.Continuation != b.Continuation) return a.Continuation;
    bool ha = here(a), hb = here(b);
    if (ha != hb) return ha;
    if (a.Task.CreatedAt != b.Task.CreatedAt) return a.Task.CreatedAt < b.Task.CreatedAt;
    return IDLess(a.Task.ID, b.Task.ID);
  });
}

}  // namespace kesh::work
