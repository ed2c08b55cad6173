/*
 * Sorts output rows into classes with a reason, then decides from class, marks and age which rows
 * wait for review and which are fresh. The queue tests, DecideReviewOf and TopicNextFlip read
 * class_ and family from the row, so both must be filled in before they run. The fresh window and
 * the one-day review limit are applied in the Decide functions and predicted again in
 * TopicNextFlip, so a change to either rule has to be made on both sides. The current time is
 * passed in by the caller; the only outside state is the zone function behind RowsZone().
 */
#include "outputs/row_class.h"
#include "outputs/row_queues.h"

#include <array>

#include "base/strings.h"
#include "forge/pr_address.h"
#include "outputs/state/references.h"
#include "outputs/row_people.h"
#include "repos/scratch.h"
#include "outputs/state/state_ops.h"
#include "wire/scalars.h"

namespace kesh::outputs {

// Literals compared as views: the lengths first, no strlen.
using std::string_view_literals::operator""sv;
namespace {

// Lower case and with the dot, because ClassifyPath compares them with a lowered extension that
// starts at its dot.
constexpr std::array<std::string_view, 10> kDocExt = {
    ".md", ".txt", ".rst", ".adoc", ".pdf", ".csv", ".tsv", ".xlsx", ".docx", ".html"};
// The slashes on both sides make a match cover a whole folder name: "/docs/" is found in
// "/repo/docs/a.md" but not in "/repo/mydocs/a.md".
constexpr std::array<std::string_view, 4> kConfigSegments = {"/.claude/", "/.codex/", "/.kesh/",
                                                             "/.github/"};
constexpr std::array<std::string_view, 9> kDocSegments = {
    "/docs/", "/doc/", "/reports/", "/report/", "/rfc/", "/adr/", "/design/", "/specs/", "/spec/"};

constexpr std::string_view kOnDiskWords =
    "the agent announced it and the file exists on disk — Kesh did not watch it being written";
constexpr std::string_view kCannotSee = "the agent says this exists and Kesh cannot see it";
constexpr std::string_view kSettledPR = "a pull request that is already merged or closed";

template <size_t N>
bool HoldsSegment(std::string_view lower_slashed, const std::array<std::string_view, N>& segs) {
  for (auto seg : segs) {
    if (Contains(lower_slashed, seg)) return true;
  }
  return false;
}

// Pull requests pass slash as false, so a local path does not count as an address for them.
bool OpensAt(std::string_view s, bool slash) {
  s = TrimSpace(s);
  return HasPrefix(s, "http://") || HasPrefix(s, "https://") || (slash && HasPrefix(s, "/"));
}

// Names the classes that stay out of review. Any other value, an empty class_ included, counts as
// wanting review, so a new quiet class must be added here.
bool ClassKeepsNoReview(std::string_view cls) {
  return cls == "routine"sv || cls == "working"sv || cls == "document"sv;
}

bool UnseenAnnouncement(const wire::Output& row) {
  return row.state == "announced_only"sv && row.resolved_path.empty();
}

bool RoutineFamily(const wire::Output& row) { return row.family && row.family->routine; }

constexpr Duration kDay = 24 * kHour;

}  // namespace

bool Prominent(const wire::Output& row) { return !ClassKeepsNoReview(row.class_); }

bool InReview(const wire::Output& row) { return row.in_review.value_or(false); }

// Takes no account of age or family, unlike the stored decision that InReview reads: a report two
// days old can still be in this queue after DecideReviewOf has set in_review to false.
bool InReviewQueue(const wire::Output& row) {
  return row.kind != "pull_request"sv && !row.reviewed && !row.superseded && Prominent(row) &&
         !UnseenAnnouncement(row);
}

// The list of states keeps out a pull request whose pr_state is empty or "unknown", whatever its
// class.
bool InPullRequestSection(const wire::Output& row) {
  return row.kind == "pull_request"sv && !row.reviewed && !row.superseded && Prominent(row) &&
         (row.pr_state == "open"sv || row.pr_state == "closed"sv || row.pr_state == "merged"sv);
}

bool RoutineMember(const wire::Output& row) { return InReviewQueue(row) && RoutineFamily(row); }

RowClass ClassifyPath(std::string_view ref) {
  if (IsScratch(ref)) return {"routine", "written in a temporary or scratch location"};
  std::string lower = ToLower(ref);
  size_t slash = lower.rfind('/');
  size_t dot = lower.rfind('.');
  std::string ext;
  // A dot counts only after the last slash. In "/a.b/readme" the dot belongs to the folder, so ext
  // stays empty and the path is classed as source code.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    ext = lower.substr(dot);
  }
  bool doc = false;
  for (auto e : kDocExt) doc = doc || ext == e;
  if (!doc) return {"routine", "a source-code file"};
  if (!HasSuffix(lower, "/")) lower += "/";
  // Tested before the document folders, so "/repo/.github/docs/a.md" is configuration although it
  // also lies under docs.
  if (HoldsSegment(lower, kConfigSegments)) return {"routine", "a configuration file"};
  if (HoldsSegment(lower, kDocSegments)) {
    return {"document", "a document written under a documents folder"};
  }
  return {"routine", "a document-shaped file outside any documents folder"};
}

// The first matching rule wins, so the order carries meaning: a settled pull request, or one
// without an address, is routine even when the agent announced it.
RowClass Classify(const wire::Output& row) {
  bool pr = row.kind == "pull_request"sv;
  if (pr && (row.pr_state == "merged"sv || row.pr_state == "closed"sv)) {
    return {"routine", std::string(kSettledPR)};
  }
  if (pr && !OpensSomewhere(row)) {
    return {"routine",
            "a pull request Kesh has no address for — it was announced by a number, and the "
            "repository it belongs to could not be resolved"};
  }
  if (row.state == "announced_on_disk"sv) return {"review", std::string(kOnDiskWords)};
  if (row.state == "announced_only"sv) {
    // An announced_only row whose path was resolved has been found after all and gets the on-disk
    // words; without a path it gets the words for something that cannot be seen.
    return {"review", std::string(row.resolved_path.empty() ? kCannotSee : kOnDiskWords)};
  }
  if (row.declared_by == "tool"sv) {
    return {"review", "published with `mo plan save` — the agent recorded this as finished"};
  }
  if (row.announced) return {"review", "the agent announced it for you to look at"};
  if (row.kind == "file"sv) {
    RowClass c = ClassifyPath(row.ref);
    // Only a file that was neither announced nor declared by a tool gets this far. Its place in a
    // documents folder makes it "working", which keeps it out of review, while the reason text
    // stays as ClassifyPath wrote it.
    if (c.cls == "document"sv) c.cls = "working";
    return c;
  }
  if (row.kind == "commit"sv) return {"routine", "a commit"};
  if (row.kind == "report"sv || row.kind == "document"sv) return {"review", "a document"};
  if (pr && row.pr_state == "open"sv) return {"review", "an open pull request"};
  // Reached by an unannounced pull request whose state is none of open, merged and closed, for
  // example "unknown".
  if (pr) return {"routine", std::string(kSettledPR)};
  return {"routine", "a source-code file"};
}

bool OpensSomewhere(const wire::Output& row) {
  if (row.kind == "pull_request"sv) {
    return OpensAt(row.pr_url, false) || OpensAt(row.ref, false) || OpensAt(row.location, false);
  }
  return OpensAt(row.location, true) || OpensAt(row.resolved_path, true) ||
         OpensAt(row.ref, true);
}

bool RowID(const State& s, std::string_view id) {
  if (s.PRDiscoveries) {
    for (const auto& [key, d] : *s.PRDiscoveries) {
      if (ID(key) == id) return true;
    }
  }
  // Must come before the lookups by key: a shelf can hold an entry under the empty key, which
  // would match.
  if (id.empty()) return false;
  if (s.Announced && s.Announced->contains(id)) return true;
  if (s.Detected && s.Detected->contains(id)) return true;
  // A row may also go by an id made from its reference. An announced reference is resolved against
  // its Cwd first, so "b.md" announced in "/w" answers to ID("/w/b.md"); a detected one is used as
  // stored.
  if (s.Announced) {
    for (const auto& [key, a] : *s.Announced) {
      if (a && ID(ResolveRef(a->Cwd, a->Ref)) == id) return true;
    }
  }
  if (s.Detected) {
    for (const auto& [key, d] : *s.Detected) {
      if (d && ID(d->Ref) == id) return true;
    }
  }
  return false;
}

// Hands out the stored function itself, so assigning to the result replaces it for the whole
// process. No lock is taken, so replace it only while nothing else reads it.
ZoneFn& RowsZone() {
  static ZoneFn fn = [] { return TimeZone::Local(); };
  return fn;
}

// The edges 4 and 12 are written again in TopicNextFlip and must stay equal to these.
Duration FreshWindowAt(Time t) {
  int hour = RowsZone()().CivilAt(t).hour;
  return hour >= 4 && hour < 12 ? 12 * kHour : 4 * kHour;
}

// The limit is inclusive: a row exactly window old is still fresh. A created_at in the future
// gives a negative age and is fresh too; a row without a time is not.
void DecideFreshOf(wire::Output& row, Time now, Duration window) {
  row.fresh = !IsZero(row.created_at) && now - row.created_at <= window;
}

void DecideFresh(std::vector<wire::Output>& rows, Time now) {
  Duration window = FreshWindowAt(now);
  for (auto& row : rows) DecideFreshOf(row, now, window);
}

void DecideReviewOf(wire::Output& row, Time now, const AgentNameFn& agent_name,
                    const SessionAgents& agents) {
  // Clears an earlier decision first. Pull requests and quiet classes then leave with in_review
  // unset, which differs from false.
  row.in_review.reset();
  row.not_in_review_because.clear();
  if (row.kind == "pull_request"sv || ClassKeepsNoReview(row.class_)) return;
  if (row.reviewed || row.superseded) {
    row.in_review = false;
  } else if (UnseenAnnouncement(row)) {
    row.in_review = false;
    row.not_in_review_because = "Kesh cannot find it on disk";
  } else if (RoutineFamily(row)) {
    auto producer = ProducerOf(row, agent_name, agents);
    std::string name = producer && !producer->name.empty() ? producer->name : "one producer";
    row.in_review = false;
    row.not_in_review_because = "one of " + std::to_string(row.family->count) +
                                " look-alike reports from " + name;
  } else if (!IsZero(row.created_at) && now - row.created_at > kDay) {
    row.in_review = false;
    row.not_in_review_because = wire::NotInReviewAged((now - row.created_at) / kDay);
  } else {
    row.in_review = true;
  }
}

void DecideReview(std::vector<wire::Output>& rows, Time now, const AgentNameFn& agent_name,
                  const SessionAgents& agents) {
  for (auto& row : rows) DecideReviewOf(row, now, agent_name, agents);
}

Time TopicNextFlip(const std::vector<wire::Output>& rows,
                   const std::set<std::string, std::less<>>* shown, Time now) {
  Time next{};
  Duration window = FreshWindowAt(now);
  for (const auto& row : rows) {
    if (IsZero(row.created_at)) continue;
    Duration age = now - row.created_at;
    // The row is fresh up to and including created_at + window, so it first reads differently one
    // nanosecond later.
    if (age <= window) next = wire::Sooner(next, row.created_at + window + kNanosecond, now);
    // Repeats the conditions under which DecideReviewOf reaches its age test; the two must change
    // together.
    bool by_age = row.kind != "pull_request"sv && !ClassKeepsNoReview(row.class_) &&
                  !row.reviewed && !row.superseded && !UnseenAnnouncement(row) &&
                  !RoutineFamily(row);
    if (!by_age) continue;
    if (age <= kDay) {
      next = wire::Sooner(next, row.created_at + kDay + kNanosecond, now);
    } else if (shown == nullptr || shown->contains(row.id)) {
      // Past the first day only the day count in the reason changes, so rows that are not shown
      // are skipped. At 71.5 hours age / kDay is 2 and the flip comes at 3 days. No nanosecond is
      // added, because the division steps up at exactly 72 hours.
      next = wire::Sooner(next, row.created_at + (age / kDay + 1) * kDay, now);
    }
  }
  // The next crossing of the fresh window's edges.
  TimeZone zone = RowsZone()();
  Civil c = zone.CivilAt(now);
  // From 12:00 on both of today's edges have passed, so a second day is needed. On the last day of
  // a month this relies on Midnight carrying the day over into the next month.
  for (int day = 0; day < 2; ++day) {
    Time midnight = zone.Midnight(c.year, c.month, c.day + day);
    for (int hour : {4, 12}) {
      // Hours past a local midnight, read back through the zone so a clock
      // change that day still lands on the wall-clock hour.
      Time t = midnight + hour * kHour;
      // Where clocks go forward at night, midnight + 4 h reads 05:00. The offset at t is then 3600
      // seconds larger, shift is -3600, and t moves back to 04:00.
      int shift = zone.OffsetAt(midnight) - zone.OffsetAt(t);
      t += shift * kSecond;
      if (t > now) {
        next = wire::Sooner(next, t, now);
        // The edges come in rising order, so the first one after now is the next. The break leaves
        // only the inner loop; setting day ends the outer one.
        day = 2;
        break;
      }
    }
  }
  return next;
}

}  // namespace kesh::outputs
