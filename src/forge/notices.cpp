/*
 * Keeps the notices waiting for agents in notices.json and words them as sentences. HoldNotice
 * puts a notice in the held list; it leaves through TakeNotices in one step, or through
 * ReserveNotices followed by FinishNotices, with ReleaseNotices to give it back. Delivery records
 * the notice's key as spent, and HoldNotice checks that list so the same change isn't announced
 * twice. The set functions work on a Notices in memory and take no lock; NoticeStore::Update runs
 * them under the file lock, prunes and writes the result.
 */
#include "forge/notices.h"

#include <algorithm>
#include <cctype>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json_time.h"
#include "base/path.h"
#include "base/strings.h"
#include "forge/pr_address.h"
#include "forge/pr_records.h"
#include "outputs/state/state_ops.h"

namespace kesh::outputs {

using json::kOmitEmpty;
using json::kTimeNano;

KESH_JSON_RECORD(NoticeOpener, KESH_F(Session, "session", kOmitEmpty), KESH_F(Native, "native", kOmitEmpty));

// The quoted names are the format on disk: a renamed one no longer matches files already written.
KESH_JSON_RECORD(HeldNotice,
    KESH_F(AgentID, "agent_id"),
    KESH_F(Kind, "kind"),
    KESH_F(URL, "url"),
    KESH_F(Number, "number", kOmitEmpty),
    KESH_F(From, "from", kOmitEmpty),
    KESH_F(To, "to"),
    KESH_F(At, "at", kTimeNano),
    KESH_F(Seen, "seen", kTimeNano),
    KESH_F(SHA, "sha", kOmitEmpty),
    KESH_F(OpenedBySession, "opened_by_session", kOmitEmpty),
    KESH_F(OpenedByNative, "opened_by_native", kOmitEmpty),
    KESH_F(OpenedAt, "opened_at", kTimeNano),
    KESH_F(Openers, "openers", kOmitEmpty),
    KESH_F(OpenerStarted, "opener_started", kTimeNano),
    KESH_F(Created, "created", kTimeNano),
    KESH_F(Refused, "refused", kOmitEmpty),
    KESH_F(ReservedBy, "reserved_by", kOmitEmpty),
    KESH_F(ReservedAt, "reserved_at", kTimeNano),
    KESH_F(QuestionID, "question_id", kOmitEmpty),
    KESH_F(Subject, "subject", kOmitEmpty),
    KESH_F(Text, "text", kOmitEmpty));

KESH_JSON_RECORD(SpentNotice, KESH_F(Key, "key"), KESH_F(At, "at", kTimeNano));

KESH_JSON_RECORD(Notices, KESH_F(Held, "held", kOmitEmpty), KESH_F(Spent, "spent", kOmitEmpty));

namespace {

constexpr Duration kNoticeLife = 14 * 24 * kHour;
// How long a reservation holds without being finished or released. After that the notice can be
// delivered again, so a session that dies halfway doesn't keep it for good.
constexpr Duration kReservation = 5 * kMinute;
// Keeps neighbouring key parts apart: without a separator "a" + "bc" and "ab" + "c" would give the
// same key.
constexpr char kSep = '\0';

// A notice without a kind counts as pr_state, so it matches one whose kind HoldNotice filled in.
std::string_view KindOf(const HeldNotice& n) { return n.Kind.empty() ? std::string_view("pr_state") : n.Kind; }

Time UTC(Time t) { return t; }  // a Time is UTC already; kept for the reading of the rules

// A key already listed keeps its first time, so spending it again doesn't lengthen its 14 days.
void Spend(Notices& set, const std::string& key, Time now) {
  for (const SpentNotice& s : set.Spent)
    if (s.Key == key) return;
  set.Spent.push_back({key, UTC(now)});
}

bool SpentRecently(const Notices& set, const std::string& key, Time now) {
  for (const SpentNotice& s : set.Spent)
    // A spent key stops holds for 14 days, whether or not an update has
    // pruned it since.
    if (s.Key == key && now - s.At <= kNoticeLife) return true;
  return false;
}

void SortBySeen(std::vector<HeldNotice>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const HeldNotice& a, const HeldNotice& b) { return a.Seen < b.Seen; });
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// The extra tick makes a notice live through the exact 14-day mark, since NoticeExpired compares
// with >=. Spent keys likewise still count at exactly 14 days.
Time NoticeExpiresAt(const HeldNotice& n) { return n.Created + kNoticeLife + Duration(1); }
bool NoticeExpired(const HeldNotice& n, Time now) { return now >= NoticeExpiresAt(n); }

// Reserved at 10:00, a notice is in flight until just before 10:05 and free again at 10:05.
bool NoticeInFlight(const HeldNotice& n, Time now) {
  return !n.ReservedBy.empty() && now - n.ReservedAt < kReservation;
}

// Empty ids never match; otherwise a session of unknown id would be shut out of each notice that
// names no opener.
bool NoticeExcludes(const HeldNotice& n, std::string_view session, std::string_view native) {
  auto same = [](std::string_view a, std::string_view b) { return !a.empty() && a == b; };
  if (same(session, n.OpenedBySession) || same(native, n.OpenedByNative)) return true;
  for (const NoticeOpener& o : n.Openers)
    if (same(session, o.Session) || same(native, o.Native)) return true;
  return false;
}

// When the opener's start is known, only a session that started strictly later gets the notice; an
// equal start time is refused.
bool NoticeFor(const HeldNotice& n, const NoticeSession& s, Time now) {
  if (s.AgentID.empty() || s.AgentID != n.AgentID) return false;
  if (NoticeExpired(n, now) || NoticeInFlight(n, now)) return false;
  if (NoticeExcludes(n, s.Session, s.Native)) return false;
  return IsZero(n.OpenerStarted) || s.Started > n.OpenerStarted;
}

// Decides what counts as the same news. A conflict is keyed by commit, so a new commit that still
// conflicts is new; a state change is keyed by target state and time; an answer by its question,
// without the URL.
std::string NoticeKey(const HeldNotice& n) {
  std::string k = n.AgentID;
  k += kSep;
  if (n.Kind == "answer") {
    k += n.Kind;
    k += kSep;
    k += std::to_string(n.QuestionID);
  } else if (n.Kind == "pr_merge_conflict") {
    k += n.URL;
    k += kSep;
    k += n.Kind;
    k += kSep;
    k += n.SHA;
  } else {
    k += n.URL;
    k += kSep;
    k += n.To;
    k += kSep;
    k += FormatRFC3339Nano(n.At);
  }
  return k;
}

void HoldNotice(Notices& set, HeldNotice n, Time now) {
  if (n.AgentID.empty()) return;
  // Without its question id or URL a notice has no usable key, so it is dropped silently.
  if (n.Kind == "answer" ? n.QuestionID == 0 : n.URL.empty()) return;
  if (n.Kind.empty()) n.Kind = "pr_state";
  if (n.Kind != "answer" && n.Number.empty()) n.Number = PRNumberOfURL(n.URL);
  // A creation time set by the caller is kept, so the 14 days run from then and not from this
  // call.
  if (IsZero(n.Created)) n.Created = UTC(now);
  const std::string key = NoticeKey(n);
  if (SpentRecently(set, key, now)) return;
  // At most one pull request notice per agent, URL and kind is held, so a later change replaces
  // the earlier one. Answers are matched by full key, letting several questions wait side by side.
  auto held = std::find_if(set.Held.begin(), set.Held.end(), [&](const HeldNotice& h) {
    if (n.Kind == "answer") return NoticeKey(h) == key;
    return h.AgentID == n.AgentID && h.URL == n.URL && KindOf(h) == KindOf(n);
  });
  if (held == set.Held.end()) {
    set.Held.push_back(std::move(n));
  } else if (NoticeKey(*held) != key) {
    // With a different key, the notice with the later Seen wins and a tie goes to the new one.
    // Replacement overwrites the whole record, its reservation included, so finishing the old
    // notice afterwards won't remove the new one. With the same key the held record stays as it
    // is.
    if (held->Seen > n.Seen) return;  // a newer change is held: nothing to prune
    *held = std::move(n);
  }
  PruneNotices(set, now);
}

// Applies to the notices of all agents, but leaves conflicts and answers alone. Dropped notices
// are not marked spent, so they could be held again.
void DropOlderNotices(Notices& set, std::string_view url, Time seen) {
  std::erase_if(set.Held, [&](const HeldNotice& h) {
    return h.URL == url && KindOf(h) == "pr_state" && h.Seen < seen;
  });
}

// Expired entries go first so that they don't use up room under the cap. Only a list over its cap
// is sorted: with three too many, the three oldest by Created are cut and the rest stay in that
// order.
void PruneNotices(Notices& set, Time now) {
  std::erase_if(set.Held, [&](const HeldNotice& h) { return NoticeExpired(h, now); });
  if (set.Held.size() > kMaxHeldNotices) {
    std::stable_sort(set.Held.begin(), set.Held.end(),
                     [](const HeldNotice& a, const HeldNotice& b) { return a.Created < b.Created; });
    set.Held.erase(set.Held.begin(), set.Held.end() - kMaxHeldNotices);
  }
  std::erase_if(set.Spent, [&](const SpentNotice& s) { return now - s.At > kNoticeLife; });
  if (set.Spent.size() > kMaxSpentNotices) {
    std::stable_sort(set.Spent.begin(), set.Spent.end(),
                     [](const SpentNotice& a, const SpentNotice& b) { return a.At < b.At; });
    set.Spent.erase(set.Spent.begin(), set.Spent.end() - kMaxSpentNotices);
  }
}

bool HasFor(const Notices& set, const NoticeSession& s, Time now) {
  return std::any_of(set.Held.begin(), set.Held.end(), [&](const HeldNotice& h) { return NoticeFor(h, s, now); });
}

// Notices that don't fit this session, expired ones included, stay held in their old order;
// removing the expired is left to PruneNotices.
std::vector<HeldNotice> TakeNotices(Notices& set, const NoticeSession& s, Time now) {
  std::vector<HeldNotice> taken;
  std::vector<HeldNotice> kept;
  for (HeldNotice& h : set.Held) {
    if (NoticeFor(h, s, now)) taken.push_back(std::move(h));
    else kept.push_back(std::move(h));
  }
  set.Held = std::move(kept);
  for (const HeldNotice& h : taken) Spend(set, NoticeKey(h), now);
  SortBySeen(taken);
  return taken;
}

// Returns copies while the originals stay held until FinishNotices. The match function is the sole
// filter, so it must itself pass over expired or in-flight notices, for instance by calling
// NoticeFor.
std::vector<HeldNotice> ReserveNotices(Notices& set, const std::function<bool(const HeldNotice&)>& match,
                                       std::string_view session, Time now) {
  std::vector<HeldNotice> out;
  for (HeldNotice& h : set.Held) {
    if (!match(h)) continue;
    h.ReservedBy = std::string(session);
    h.ReservedAt = UTC(now);
    out.push_back(h);
  }
  SortBySeen(out);
  return out;
}

// The key is spent even if the notice is no longer held, so a delivered notice can't return after
// being pruned or replaced meanwhile.
void FinishNotices(Notices& set, const std::vector<HeldNotice>& notices, Time now) {
  for (const HeldNotice& n : notices) {
    const std::string key = NoticeKey(n);
    std::erase_if(set.Held, [&](const HeldNotice& h) { return NoticeKey(h) == key; });
    Spend(set, key, now);
  }
}

void ReleaseNotices(Notices& set, const std::vector<HeldNotice>& notices, std::string_view session) {
  for (const HeldNotice& n : notices) {
    const std::string key = NoticeKey(n);
    for (HeldNotice& h : set.Held) {
      // A reservation that lapsed and was taken by another session carries that session's id, so a
      // late release doesn't undo it.
      if (NoticeKey(h) != key || h.ReservedBy != session) continue;
      h.ReservedBy.clear();
      h.ReservedAt = Time{};
      if (!session.empty() && std::find(h.Refused.begin(), h.Refused.end(), session) == h.Refused.end() &&
          h.Refused.size() < kMaxNoticeRefused)
        h.Refused.push_back(std::string(session));
    }
  }
}

// The paths are built from dir_ because state_dir has been moved from; dir_ must therefore be
// declared before them in the class.
NoticeStore::NoticeStore(std::string state_dir)
    : dir_(std::move(state_dir)),
      path_(path::Join(dir_, "notices.json")),
      lock_path_(path::Join(dir_, "notices.lock")) {}

NoticeStore NewNotices(const std::string& state_dir) { return NoticeStore(state_dir); }

// A missing file is an empty set, not an error. Text that doesn't decode gets kCorruption, which
// is how Update tells a damaged file from one it couldn't read.
Result<Notices> NoticeStore::Read() const {
  Result<std::string> bytes = ReadFileBoundedNoFollow(path_, 64 << 20);
  if (!bytes) {
    if (bytes.error().code() == Code::kNotFound) return Notices{};
    return Fail(std::move(bytes).error());
  }
  Result<Notices> set = json::Decode<Notices>(*bytes);
  if (!set) return Fail(Wrap(std::move(set).error(), path_).WithCode(Code::kCorruption));
  return set;
}

// A failed read gives the same zero count and zero time as an empty set. Nothing is pruned here,
// so expired notices are skipped by hand.
std::pair<size_t, Time> NoticeStore::CountAndNextExpiry(Time now) const {
  Result<Notices> set = Read();
  if (!set) return {0, Time{}};
  size_t n = 0;
  Time next{};
  for (const HeldNotice& h : set->Held) {
    if (NoticeExpired(h, now)) continue;
    ++n;
    if (IsZero(next) || NoticeExpiresAt(h) < next) next = NoticeExpiresAt(h);
  }
  return {n, next};
}

// The lock is taken before the read so that two writers can't both start from the same contents
// and lose one change.
Status NoticeStore::Update(Time now, const std::function<void(Notices&)>& fn) const {
  KESH_ASSIGN_OR_RETURN(FileLock lock, FlockFile(dir_, lock_path_));
  Result<Notices> read = Read();
  Notices set;
  if (read) {
    set = std::move(*read);
  } else if (read.error().code() == Code::kCorruption) {
    KeepCorrupt(path_);
  } else {
    // Going on with an empty set here would overwrite a file that may be intact.
    return Fail(std::move(read).error());
  }
  KESH_ASSIGN_OR_RETURN(const std::string before, json::Encode(set));
  fn(set);
  PruneNotices(set, now);
  KESH_ASSIGN_OR_RETURN(const std::string after, json::Encode(set));
  // Pruning alone is reason enough to write. After corruption read is false, so a fresh file is
  // written even when fn changed nothing.
  if (after == before && read) return Ok();
  return atomicfile::Write(path_, after, 0600);
}

std::string MergeConflictWords(std::string_view sha) {
  static constexpr std::string_view kWords = "GitHub says it conflicts with the branch it merges into";
  const std::string_view s = TrimSpace(sha);
  if (s.empty()) return std::string(kWords) + ".";
  // Cuts the hash to seven characters: "0123456789ab" becomes "0123456", and a shorter one is used
  // whole.
  return std::string(kWords) + ", at commit " + std::string(s.substr(0, 7)) + ".";
}

std::string NoticeLine(std::string_view agent, const HeldNotice& n) {
  const std::string since = "Since " + std::string(agent) + " last ran: ";
  if (n.Kind == "answer") {
    std::string words(TrimSpace(n.Text));
    if (words.empty()) words = "a question on " + n.Subject + " was answered. Act only if it is yours.";
    // The text follows a colon in mid-sentence, hence the small first letter. The cast is needed
    // because tolower is undefined for negative char values.
    if (!words.empty()) words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
    return since + words;
  }
  std::string name = n.Number.empty() ? "pull request " + n.URL : "pull request #" + n.Number + " (" + n.URL + ")";
  if (!n.OpenedBySession.empty()) {
    name += ", opened by session " + n.OpenedBySession.substr(0, 8);
    if (!IsZero(n.OpenedAt)) {
      const Civil c = ToCivil(n.OpenedAt);
      // Months count from 1 and the table from 0, so 2 March takes entry 2 and reads "on 2 Mar".
      name += " on " + std::to_string(c.day) + " " + kMonths[c.month - 1];
    }
    name += ",";
  }
  if (n.Kind == "pr_merge_conflict")
    return since + name + " can't be merged: " + MergeConflictWords(n.SHA) +
           " To fix it, bring the branch up to date with the branch it merges into, resolve the conflicting files, "
           "run your checks, and push.";
  const ChangeWords w = PRChangeWords(n.To, n.At, n.SHA);
  std::string line = since + name + " " + w.words + ".";
  if (w.ended) line += " If your instructions have post-merge steps, they are still owed.";
  return line;
}

std::string NoticeLines(std::string_view agent, const std::vector<HeldNotice>& notices) {
  std::vector<std::string> lines;
  for (const HeldNotice& n : notices) lines.push_back(NoticeLine(agent, n));
  return Join(lines, "\n");
}

}  // namespace kesh::outputs
