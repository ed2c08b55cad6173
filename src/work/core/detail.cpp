/*
 * Checks a task's detail reply as a whole and builds its bounded long texts. ValidateDetail tests
 * the required fields and the facts that must agree, sends every value through the overloaded
 * within walk, then applies the list caps and measures the encoded JSON. detailText makes long
 * texts in the form the walk accepts, cut on a rune boundary and with their full length kept.
 * DetailErrorStatus reduces an error to one status word. No state is kept between calls.
 */
#include "work/core/detail.h"

#include <string>
#include <type_traits>
#include <utility>

#include "base/utf8.h"

namespace kesh::work {

namespace {

// The walk of every value of a detail, the members that are never written
// included: true when each text, long text and list is within its bound.
// Declared first so that the list and optional templates reach every
// record's overload.
bool within(const std::string& s);
bool within(Time);
// Numbers and flags have no bound. The constraint keeps this from being a catch-all: a record type
// without an overload of its own fails to compile instead of passing unchecked.
template <class T>
  requires std::is_arithmetic_v<T>
bool within(T) {
  return true;
}
bool within(const DetailText& t);
template <class T>
bool within(const std::optional<T>& o);
template <class T>
bool within(const std::vector<T>& v);
template <class T>
bool within(const DetailList<T>& l);
bool within(const Provenance& v);
bool within(const TaskIssue& v);
bool within(const wire::TakenBy& v);
bool within(const wire::TaskFiledBy& v);
bool within(const DetailTask& v);
bool within(const DetailSource& v);
bool within(const DetailArtifact& v);
bool within(const DetailCompletion& v);
bool within(const DetailOption& v);
bool within(const AnswerEvent& v);
bool within(const QuestionPR& v);
bool within(const DetailQuestion& v);
bool within(const DetailBlocker& v);
bool within(const DetailDependency& v);
bool within(const DetailRef& v);
bool within(const DetailPath& v);
bool within(const Path& v);
bool within(const DetailCheckpoint& v);
bool within(const DetailAttempt& v);
bool within(const DetailFiler& v);
bool within(const DetailAddendum& v);
bool within(const DetailAddenda& v);
bool within(const DetailAbsorbedTask& v);
bool within(const DetailAbsorbed& v);
bool within(const DetailMainOutput& v);
bool within(const PlanReplacedBy& v);
bool within(const DetailPlanStep& v);
bool within(const PlanDocument& v);
bool within(const StandingPR& v);
bool within(const StandingRun& v);
bool within(const WorkingETA& v);
bool within(const SaidProgress& v);
bool within(const wire::Said& v);
bool within(const Standing& v);
bool within(const Ref& v);
bool within(const DetailWorking& v);
bool within(const DetailPR& v);
bool within(const Detail& v);

// Stops at the first value that fails. Argument-dependent lookup does not see into an unnamed
// namespace, so this template and the ones below find only the overloads declared above them; a
// new record's overload needs its declaration up there, not just a definition further down.
template <class... A>
bool allWithin(const A&... a) {
  return (within(a) && ...);
}

// The bound is in bytes, not characters, and is inclusive. Size is tested first, so an oversized
// string is refused without being scanned.
bool within(const std::string& s) { return s.size() <= kMaxDetailText && ValidUTF8(s); }
bool within(Time) { return true; }
// Beyond the bound and the encoding, the length fields must agree with the text. With 10 bytes of
// text, FullBytes 10 needs Truncated false, FullBytes 50 needs it true, and FullBytes 8 is refused
// either way.
bool within(const DetailText& t) {
  const auto n = static_cast<int64_t>(t.Text.size());
  return t.Text.size() <= kMaxDetailLongText && ValidUTF8(t.Text) && t.FullBytes >= n &&
         t.Truncated == (n < t.FullBytes);
}
// An absent value passes; ValidateDetail decides separately which members must be present.
template <class T>
bool within(const std::optional<T>& o) {
  return !o || within(*o);
}
template <class T>
bool within(const std::vector<T>& v) {
  for (const T& x : v) {
    if (!within(x)) return false;
  }
  return true;
}
// Looks into each item but not at how many there are, and lets missing Items pass. Presence and
// the caps are tested in ValidateDetail.
template <class T>
bool within(const DetailList<T>& l) {
  return allWithin(l.Items, l.HasMore);
}

// Each record's overload names its members by hand. A member added to a record must be added to
// its list too, or its texts go unchecked without any compile error.
bool within(const Provenance& v) { return allWithin(v.Repository, v.Runtime, v.Definition, v.Machine); }
bool within(const TaskIssue& v) {
  return allWithin(v.repository, v.number, v.url, v.state, v.comments, v.updated_at, v.read_at, v.stale);
}
bool within(const wire::TakenBy& v) { return allWithin(v.logins, v.mac, v.own_other_mac, v.claimed_at, v.as_of, v.stale); }
bool within(const wire::TaskFiledBy& v) { return allWithin(v.agent, v.login, v.mac, v.own_other_mac, v.at); }
bool within(const DetailTask& v) {
  return allWithin(v.ID, v.Title, v.Summary, v.SummaryTier, v.State, v.Assignment, v.Repository, v.Provenance,
             v.AgentID, v.Sponsor, v.CreatedByAgent, v.CreatedBySession, v.DiscoveredFrom, v.FoldedInto,
             v.Issue, v.TakenBy, v.FiledBy, v.CreatedAt, v.UpdatedAt);
}
bool within(const DetailSource& v) { return allWithin(v.Kind, v.EventID, v.QuestionID, v.Attempt); }
bool within(const DetailArtifact& v) {
  return allWithin(v.Kind, v.Ref, v.URL, v.Availability, v.Reason, v.Source, v.PRState, v.PRStateAt, v.PRMergeable,
             v.At);
}
bool within(const DetailCompletion& v) {
  return allWithin(v.EventID, v.Attempt, v.At, v.Late, v.Superseded, v.Note, v.Outputs, v.EvidenceTruncated);
}
bool within(const DetailOption& v) { return allWithin(v.ID, v.Label); }
bool within(const AnswerEvent& v) { return allWithin(v.URL, v.State, v.At, v.SHA); }
bool within(const QuestionPR& v) { return allWithin(v.URL, v.Number, v.State, v.StateAt, v.SHA, v.Declared, v.PRMergeable); }
bool within(const DetailQuestion& v) {
  return allWithin(v.ID, v.Status, v.Question, v.AskedAt, v.AskedBy, v.Answer, v.AnsweredAt, v.AnsweredBy, v.Via,
             v.ChosenOptions, v.EvidenceTruncated, v.Event, v.PRs);
}
bool within(const DetailBlocker& v) { return allWithin(v.ID, v.State, v.Open, v.Kind, v.Title, v.Ended); }
bool within(const DetailDependency& v) { return allWithin(v.ID); }
bool within(const DetailRef& v) { return allWithin(v.Kind, v.Repo, v.ID, v.Source, v.SeenAt); }
bool within(const DetailPath& v) { return allWithin(v.Path, v.Source, v.SeenAt); }
bool within(const Path& v) { return allWithin(v.Path, v.Source, v.SeenAt); }
bool within(const DetailCheckpoint& v) { return allWithin(v.Path, v.Branch, v.SHA); }
bool within(const DetailAttempt& v) {
  return allWithin(v.N, v.Session, v.Outcome, v.StartedAt, v.EndedAt, v.Note, v.Checkpoint, v.EndedBy, v.Agent);
}
bool within(const DetailFiler& v) { return allWithin(v.Agent, v.Session); }
bool within(const DetailAddendum& v) {
  return allWithin(v.ID, v.Kind, v.Title, v.Summary, v.Description, v.Filer, v.DiscoveredFrom, v.FromTask, v.At,
             v.DoneAt);
}
bool within(const DetailAddenda& v) { return allWithin(v.Items, v.HasMore, v.More); }
bool within(const DetailAbsorbedTask& v) { return allWithin(v.ID, v.Title, v.FoldedAt); }
bool within(const DetailAbsorbed& v) { return allWithin(v.Items, v.HasMore, v.More); }
bool within(const DetailMainOutput& v) { return allWithin(v.Label, v.Kind, v.By, v.Ref, v.URL, v.At); }
bool within(const PlanReplacedBy& v) { return allWithin(v.Step, v.Title, v.Task, v.Line, v.Card); }
bool within(const DetailPlanStep& v) { return allWithin(v.Plan, v.Key, v.Title, v.PlanTitle, v.ReplacedBy); }
bool within(const PlanDocument& v) {
  return allWithin(v.Kind, v.Role, v.Label, v.Ref, v.URL, v.Step, v.Task, v.At, v.Source, v.PRState);
}
bool within(const StandingPR& v) { return allWithin(v.name, v.url, v.draft, v.checks, v.draft_known, v.checks_known); }
bool within(const StandingRun& v) { return allWithin(v.id, v.agent, v.parts_done, v.parts_total, v.ended_at); }
bool within(const WorkingETA& v) {
  return allWithin(v.state, v.at, v.stated_at, v.first, v.by, v.for_, v.line, v.word, v.first_word);
}
bool within(const SaidProgress& v) { return allWithin(v.from, v.share, v.parts_done, v.parts_total, v.at); }
bool within(const wire::Said& v) { return allWithin(v.line, v.eta, v.at, v.session, v.progress, v.when); }
bool within(const Standing& v) {
  return allWithin(v.word, v.line, v.since, v.waits_on, v.pr, v.run, v.said, v.basis);
}
bool within(const Ref& v) { return allWithin(v.Kind, v.Repo, v.ID, v.Source, v.SeenAt); }
bool within(const DetailWorking& v) {
  return allWithin(v.Run, v.Agent, v.Line, v.PartsDone, v.PartsTotal, v.ETA, v.EndedAt);
}
bool within(const DetailPR& v) { return allWithin(v.URL, v.Name, v.State, v.Draft, v.Checks, v.DraftKnown, v.ChecksKnown); }
// The root of the walk. ValidateDetail looks at members such as Documents, Standing, Working and
// PRs only through this walk and the total encoded size, so leaving one out here drops its text
// checks entirely.
bool within(const Detail& v) {
  return allWithin(v.Task, v.Description, v.Acceptance, v.LatestCompletion, v.LatestQuestion, v.Artifacts, v.Blockers,
             v.Blocking, v.Refs, v.Paths, v.Touched, v.Attempts, v.Addenda, v.Absorbed, v.MainOutput, v.PlanStep,
             v.Documents, v.Standing, v.OpenBlockers, v.StandingRefs, v.Working, v.PRs);
}

// Every text, long text and list of the record within its bound.
Status checkDetailValue(const Detail& d) {
  // Any failure in the walk comes out as this one error, bad UTF-8 and a wrong Truncated flag
  // included, without telling which value caused it.
  if (!within(d)) return ::kesh::Fail(kErrDetailTooLarge);
  return Ok();
}

// For replies whose parts are missing or contradict each other; the size limits answer
// kErrDetailTooLarge instead.
Status inconsistent(std::string_view sentence) { return ::kesh::Fail(Code::kInvalidArgument, std::string(sentence)); }

// Missing Items count as zero, so the cap checks need no presence test of their own.
template <class T>
size_t itemCount(const DetailList<T>& l) {
  return l.Items ? l.Items->size() : 0;
}

// Items present, at most the cap, and the flag true exactly when more lie
// beyond them.
template <class L>
bool countedListOK(const L& l) {
  // More 3 needs HasMore true, More 0 needs it false, and a negative More is refused. Callers rely
  // on the presence test here before they walk the items.
  return l.Items && l.Items->size() <= kDetailListCap && l.More >= 0 && l.HasMore == (l.More > 0);
}

}  // namespace

// The order matters: presence is tested before any list is dereferenced, and the costly encoding
// comes last. A reply that is both incomplete and too large is therefore reported as incomplete.
Status ValidateDetail(const Detail* d) {
  if (d == nullptr || d->Task.ID.empty()) return inconsistent("the detail reply contains no task");
  const DetailTask& t = d->Task;
  // An empty list is fine, a missing one is not: the loops below dereference Items directly.
  if (t.State.empty() || t.Assignment.empty() || IsZero(t.CreatedAt) || IsZero(t.UpdatedAt) ||
      !d->Artifacts.Items || !d->Blockers.Items || !d->Blocking.Items || !d->Refs.Items || !d->Paths.Items ||
      !d->Touched.Items || !d->Attempts.Items) {
    return inconsistent("the detail reply is missing required task fields or lists");
  }
  // The two path lists must not mix: Paths holds only what a text named, Touched only what a
  // session was seen to touch.
  for (const DetailPath& p : *d->Paths.Items) {
    if (p.Source != "text") return inconsistent("named path has no text provenance");
  }
  for (const Path& p : *d->Touched.Items) {
    if (p.Source != "session") return inconsistent("observed file has no session provenance");
  }
  if (const auto& q = d->LatestQuestion) {
    // ChosenOptions must be present even while the question is open, when it may simply be empty;
    // the label loop further down depends on that.
    if ((q->Status != "open" && q->Status != "answered") || !q->ChosenOptions.Items || q->ID <= 0 ||
        IsZero(q->AskedAt)) {
      return inconsistent("the detail reply contains an incomplete question");
    }
    // Both the answer and its time are needed. The reverse is not tested: an open question
    // carrying an answer passes.
    if (q->Status == "answered" && (!q->Answer || !q->AnsweredAt)) {
      return inconsistent("the answered question has no answer evidence");
    }
  }
  if (const auto& c = d->LatestCompletion) {
    if (!c->Outputs.Items || c->EventID <= 0 || IsZero(c->At)) {
      return inconsistent("the detail reply contains an incomplete completion");
    }
  }
  // The whole list may be absent, but once present it must have its items and a count that agrees
  // with its flag. A list over the cap is refused here as incomplete, not as too large.
  if (const auto& a = d->Addenda) {
    if (!countedListOK(*a)) return inconsistent("the detail reply contains an incomplete addenda list");
    for (const DetailAddendum& x : *a->Items) {
      if (x.ID < 1 || x.Kind.empty() || IsZero(x.At)) {
        return inconsistent("the detail reply contains an incomplete addendum");
      }
    }
  }
  if (const auto& a = d->Absorbed) {
    if (!countedListOK(*a)) return inconsistent("the detail reply contains an incomplete absorbed list");
    for (const DetailAbsorbedTask& x : *a->Items) {
      if (x.ID.empty() || IsZero(x.FoldedAt)) {
        return inconsistent("the detail reply contains an incomplete absorbed task");
      }
    }
  }
  // Holds in one direction only: a folded task that names no target passes.
  if (!t.FoldedInto.empty() && t.State != "folded") {
    return inconsistent("the detail reply names a task this one was folded into, and it is not folded");
  }
  // Runs before the encoding below, so the encoder is given only texts already known to be bounded
  // and valid UTF-8.
  KESH_TRY(checkDetailValue(*d));
  // Attempts have a cap of their own. Addenda and Absorbed are not listed because countedListOK
  // has already held them to the cap.
  if (itemCount(d->Artifacts) > kDetailListCap || itemCount(d->Blockers) > kDetailListCap ||
      itemCount(d->Blocking) > kDetailListCap || itemCount(d->Refs) > kDetailListCap ||
      itemCount(d->Paths) > kDetailListCap || itemCount(d->Touched) > kDetailListCap ||
      itemCount(d->Attempts) > kDetailAttemptsCap) {
    return ::kesh::Fail(kErrDetailTooLarge);
  }
  if (const auto& q = d->LatestQuestion) {
    if (itemCount(q->ChosenOptions) > kDetailListCap || q->PRs.size() > kDetailListCap) {
      return ::kesh::Fail(kErrDetailTooLarge);
    }
    // Labels passed the general text bound in the walk; this is a further bound for them alone.
    for (const DetailOption& o : *q->ChosenOptions.Items) {
      if (o.Label.size() > kMaxDetailOptionLabel) return ::kesh::Fail(kErrDetailTooLarge);
    }
  }
  if (const auto& c = d->LatestCompletion) {
    if (itemCount(c->Outputs) > kDetailOutputsCap) return ::kesh::Fail(kErrDetailTooLarge);
  }
  // Measured in the form it is sent in: HTML characters and the two
  // separators escaped.
  std::string out;
  KESH_TRY(json::EncodeTo(out, *d));
  if (out.size() > kMaxDetailBytes) return ::kesh::Fail(kErrDetailTooLarge);
  return Ok();
}

// full_bytes is the length of the whole original, which may be more than the text handed in. It
// must not be less than the kept text, or ValidateDetail refuses the result. A text already within
// the bound is kept without a scan, so it has to be valid UTF-8 when it arrives.
DetailText detailText(std::string text, int64_t full_bytes) {
  if (text.size() > kMaxDetailLongText) {
    // One pass: the valid prefix ends at the first bad byte or the bound.
    size_t kept = 0;
    while (kept < text.size()) {
      DecodedRune r = DecodeRune(std::string_view(text).substr(kept));
      // Size 1 marks a byte that does not decode. A replacement character really present in the
      // text is three bytes long and is kept.
      if (r.rune == kRuneError && r.size == 1) break;
      // Never splits a rune: if the bound were 10 and a three-byte rune began at offset 8, it
      // would end at 11, so the text is cut to 8 bytes.
      if (kept + static_cast<size_t>(r.size) > kMaxDetailLongText) break;
      kept += static_cast<size_t>(r.size);
    }
    text.resize(kept);
  }
  DetailText d;
  // Compared after the cut, so it covers both a text shortened here and one that arrived shorter
  // than its original. It must also come before the move below, which leaves the size of text
  // unspecified.
  d.Truncated = static_cast<int64_t>(text.size()) < full_bytes;
  d.FullBytes = full_bytes;
  d.Text = std::move(text);
  return d;
}

// Any error not matched here becomes "unavailable", so a caller always has a word to show. The
// words are literals, so the returned view does not depend on the error's lifetime.
std::string_view DetailErrorStatus(const Error& err) {
  if (Is(err, kErrDetailBusy)) return "busy";
  if (Is(err, kErrNotFound)) return "not_found";
  if (Is(err, kErrDetailTooLarge)) return "too_large";
  if (Is(err, kErrDetailUnsupported)) return "unsupported";
  return "unavailable";
}

}  // namespace kesh::work
