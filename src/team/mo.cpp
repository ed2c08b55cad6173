/*
 * Asks the external tool mo, task by task, which teammates' work collides with it, and remembers
 * the replies between calls. Ask finds the task's folder, answers from a remembered entry or runs
 * the tool, and passes the output to parseEnrich, whose helpers turn JSON annotations into people
 * and artifacts. askKey tells whether a remembered reply still fits the task. The entries are
 * shared state guarded by mu_, which is held for map access but not while the tool runs. After a
 * failed run the last good reply stands in, and Ask ends by dropping entries of tasks no longer
 * listed.
 */
#include "team/mo.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/hash.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "team/guard.h"
#include "team/words.h"

namespace kesh::team {
namespace {

// One annotation of the tool's answer; keys match without regard to case.
struct enrichAnnotation {
  std::string type;
  std::string why;
  std::string source_url;
  std::string date;
  std::string ref_kind;
  std::string author;
  std::string who;
};
KESH_JSON_RECORD(enrichAnnotation,
                 KESH_F(type, "type"),
                 KESH_F(why, "why"),
                 KESH_F(source_url, "source_url"),
                 KESH_F(date, "date"),
                 KESH_F(ref_kind, "ref_kind"),
                 KESH_F(author, "author"),
                 KESH_F(who, "who"));

struct enrichReply {
  std::vector<enrichAnnotation> annotations;
};
KESH_JSON_RECORD(enrichReply, KESH_F(annotations, "annotations"));

// The middle dot as its two UTF-8 bytes, so a find matches the whole character.
constexpr std::string_view kMiddleDot = "\xC2\xB7";

// Cuts at the first middle dot: "Ana · editing auth" gives "Ana". Without a dot, or with one at
// the very start, the whole trimmed text comes back.
std::string leadingClause(std::string_view why) {
  const size_t at = why.find(kMiddleDot);
  if (at == std::string_view::npos || at == 0) return std::string(TrimSpace(why));
  return std::string(TrimSpace(why.substr(0, at)));
}

// "" drops the annotation.
std::string artifactKind(std::string_view ref_kind) {
  const std::string low = ToLower(TrimSpace(ref_kind));
  if (low.empty()) return "";
  // Lower case serves only this comparison; a kind outside these spellings is returned trimmed but
  // in its own case.
  if (low == "pr" || low == "pull-request" || low == "pull_request") return "PR";
  return std::string(TrimSpace(ref_kind));
}

// Takes what follows the last slash, so a URL ending in "/pull/42" gives "#42". A trailing slash
// leaves nothing and gives "", as does a kind other than the exact "PR" that artifactKind
// produces.
std::string artifactRef(std::string_view kind, std::string_view source_url) {
  if (kind != "PR") return "";
  std::string_view url = TrimSpace(source_url);
  const size_t slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (last.empty()) return "";
  if (last.front() == '#') return std::string(last);
  return "#" + std::string(last);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An RFC 3339 stamp, else a calendar day "YYYY-MM-DD" at midnight UTC; zero
// for anything else.
Time parseMoDate(std::string_view date) {
  std::string_view d = TrimSpace(date);
  if (Result<Time> t = ParseRFC3339(d)) return *t;
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return Time{};
  const std::string_view ys = d.substr(0, 4), ms = d.substr(5, 2), ds = d.substr(8, 2);
  if (!allDigits(ys) || !allDigits(ms) || !allDigits(ds)) return Time{};
  // The digit checks above keep std::stoi from throwing, and four digits at most fit an int.
  const int y = std::stoi(std::string(ys)), m = std::stoi(std::string(ms)),
            day = std::stoi(std::string(ds));
  if (m < 1 || m > 12 || day < 1) return Time{};
  const Time t = FromCivil(y, m, day);
  // April 31 comes back as May 1, so month 5 differs from 4.
  const Civil c = ToCivil(t);
  // A day past the month's end normalises into the next month: refused.
  if (c.month != m || c.day != day) return Time{};
  return t;
}

Duration positiveOr(Duration d, Duration fallback) { return d > Duration::zero() ? d : fallback; }

}  // namespace

// The two functions are filled in separately, so a caller may supply one and keep the bridge's own
// for the other.
MoCache::MoCache(MoTool tool) : tool_(std::move(tool)) {
  if (!tool_.present) tool_.present = mobridge::MoPresent;
  if (!tool_.run) tool_.run = mobridge::RunMo;
}

// Copies the entry under the lock, so the caller holds no reference into the map; out is untouched
// when the result is false.
bool MoCache::EntryOf(const std::string& task, moEntry& out) const {
  kesh::MutexLock lock(mu_);
  auto it = entries_.find(task);
  if (it == entries_.end()) return false;
  out = it->second;
  return true;
}

MoWitness MoCache::Ask(const Context& ctx, Time now, const Inputs& in) {
  const Duration ttl = positiveOr(TTL, MoTTL);
  const Duration retry = positiveOr(Retry, MoRetry);
  const Duration timeout = positiveOr(Timeout, MoTimeout);

  MoWitness w;
  std::map<std::string, bool> usable;  // per folder, for this call
  bool asked = false, absent = false, present = false, stale = false, unanswered = false;
  Time oldest{};
  bool have_oldest = false;

  for (const InputTask& t : in.tasks) {
    auto dir = in.dirs.find(ToLower(TrimSpace(t.repo)));
    // Skipped tasks do not set asked, so they get no answer and cause no note. The lookup uses the
    // trimmed, lower-case repo, so keys in dirs must be lower case.
    if (dir == in.dirs.end() || dir->second.empty()) continue;
    // A title that would not leave for the team is not handed to the tool.
    if (inspectAt(t.title, kTitleLimit).fault != textFault::kNone) continue;
    const std::string& folder = dir->second;
    auto u = usable.find(folder);
    // Presence is checked once per folder in a call, however many tasks share it.
    if (u == usable.end()) u = usable.emplace(folder, tool_.present({folder}).usable).first;
    if (!u->second) {
      asked = true;
      absent = true;
      continue;
    }
    asked = true;
    present = true;
    const std::string key = askKey(t);
    moEntry entry;
    bool found = false;
    {
      kesh::MutexLock lock(mu_);
      auto it = entries_.find(t.id);
      if (it != entries_.end()) {
        entry = it->second;
        found = true;
      }
    }
    // A remembered answer is reused only if its last run succeeded, the key is unchanged and it is
    // younger than ttl; at exactly ttl the tool is asked again.
    if (found && entry.good && IsZero(entry.failed_at) && entry.key == key &&
        now - entry.asked_at < ttl) {
      w.tasks[t.id] = entry.answer;
      continue;
    }
    const auto useOld = [&](const moEntry& e) {
      if (e.good) {
        w.tasks[t.id] = e.answer;
        stale = true;
        // The note reports the oldest answer served: with replies 10 and 40 minutes old, it is the
        // 40-minute one that counts.
        if (!have_oldest || e.asked_at < oldest) oldest = e.asked_at;
        have_oldest = true;
      } else {
        unanswered = true;
      }
    };
    // Within the retry window after a failure the tool is not run again, even if the task's key
    // has changed since.
    if (found && !IsZero(entry.failed_at) && now - entry.failed_at < retry) {
      useOld(entry);
      continue;
    }
    std::string files;
    for (size_t i = 0; i < t.paths.size(); ++i) {
      if (i > 0) files += ",";
      files += t.paths[i];
    }
    // An argument vector: the title stays one argument whatever it holds.
    const std::vector<std::string> args = {"plan",  "enrich", "--json",           "--topic",
                                           t.title, "--files", files, "--no-interactive",
                                           "--quiet"};
    auto [run_ctx, cancel] = WithTimeout(ctx, timeout);
    mobridge::MoRun got = tool_.run(run_ctx, folder, args);
    cancel();
    if (got.err) {
      // Only the key and failure time change here; an earlier answer, its asked_at and good
      // survive, so useOld can still serve it.
      entry.key = key;
      entry.failed_at = now;
      {
        kesh::MutexLock lock(mu_);
        entries_[t.id] = entry;
      }
      useOld(entry);
      continue;
    }
    // Replacing the whole entry, not updating the old one, keeps an earlier failure time from
    // carrying over.
    moEntry fresh;
    fresh.key = key;
    fresh.asked_at = now;
    fresh.answer = MoAnswer{.at = now, .collisions = parseEnrich(got.out)};
    fresh.good = true;
    {
      kesh::MutexLock lock(mu_);
      entries_[t.id] = fresh;
    }
    w.tasks[t.id] = fresh.answer;
  }

  // This note needs every asked folder to lack the tool; one usable folder suppresses it. Stale
  // answers take precedence over unanswered tasks, since one note is all the witness carries.
  if (asked && absent && !present) {
    w.note =
        "mo is not installed here, so overlaps from teammates' murmurs and open pull requests are "
        "not checked";
  } else if (stale) {
    w.note =
        "mo could not be asked just now, so overlaps from teammates' murmurs and open pull "
        "requests are as mo last answered them, " +
        Age(now - oldest) + " ago";
  } else if (unanswered) {
    w.note =
        "mo is installed here but could not answer, so overlaps from teammates' murmurs and open "
        "pull requests are not checked";
  }
  forget(in.tasks);
  w.present = present;
  return w;
}

// Keeps entries by id alone, so a task Ask skipped this time still keeps its entry. Takes mu_
// itself, so the caller must not hold it.
void MoCache::forget(const std::vector<InputTask>& tasks) {
  std::set<std::string> keep;
  for (const InputTask& t : tasks) keep.insert(t.id);
  kesh::MutexLock lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return !keep.contains(kv.first); });
}

std::string askKey(const InputTask& t) {
  std::vector<std::string> refs;
  refs.reserve(t.refs.size());
  for (const Ref& r : t.refs) refs.push_back(r.kind + " " + r.repo + "#" + r.id);
  // Sorting copies of refs and paths makes the key independent of their order, so a mere
  // reordering does not cause a new run.
  std::sort(refs.begin(), refs.end());
  std::vector<std::string> paths = t.paths;
  std::sort(paths.begin(), paths.end());
  Sha256Hasher h;
  h.Update(t.title);
  // The explicit length is needed: built from the literal alone, the view would stop at the zero
  // byte and be empty. The separator keeps paths "ab", "c" distinct from "a", "bc".
  const std::string_view zero("\0", 1);
  for (const std::string& r : refs) h.Update(zero).Update(r);
  for (const std::string& p : paths) h.Update(zero).Update(p);
  return h.FinalHex();
}

// Output that does not decode yields an empty list, not an error.
std::vector<MoCollision> parseEnrich(std::string_view raw) {
  std::vector<MoCollision> out;
  Result<enrichReply> reply = json::Decode<enrichReply>(raw);
  if (!reply) return out;
  for (const enrichAnnotation& a : reply->annotations) {
    if (!EqualFold(a.type, "collision")) continue;
    // The name comes from author, then who, then the opening clause of why; it may still be empty,
    // and Names then matches nobody.
    std::string who(TrimSpace(a.author));
    if (who.empty()) who = std::string(TrimSpace(a.who));
    if (who.empty()) who = leadingClause(a.why);
    const std::string kind = artifactKind(a.ref_kind);
    if (kind.empty()) continue;
    out.push_back(MoCollision{
        .who = std::move(who),
        .artifacts = {MoArtifactRef{
            .kind = kind, .ref = artifactRef(kind, a.source_url), .at = parseMoDate(a.date)}}});
  }
  return out;
}

// Matches the whole login, full name or first name without regard to case, never a part of one.
// Empty names are passed over.
bool Names(const MoCollision& c, const BoardPerson& p) {
  const std::string_view who = TrimSpace(c.who);
  if (who.empty()) return false;
  const std::string first = FirstName(p.name);
  for (std::string_view n : {std::string_view(p.login), std::string_view(p.name), std::string_view(first)}) {
    if (!n.empty() && EqualFold(who, n)) return true;
  }
  return false;
}

}  // namespace kesh::team
