// Related-work candidates: the register, tokens, the scorer and the readers
// of the open tasks, candidate issues and plan tasks.

#include "work/tasks/related.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/mirror/mirror_reads.h"
#include "work/core/refs.h"
#include "work/core/repository.h"
#include "work/core/strength.h"
#include "work/tasks/tasks.h"
#include "work/core/words.h"

namespace kesh::work {
namespace {

// Finds open tasks, and mirrored issues when asked, that resemble the work a probe describes.
// Tasks::Candidates reads them through openDocs and issueDocs as sets of words, refs and paths,
// drops the excluded ids, and has scoreCandidates build the same sets for the probe before
// scoreDocs ranks the matches. Sharing means exact string equality, so both sides must use the
// same tokenSet and refKey forms. Weights depend on how common an item is among the documents
// passed in, so adding or removing one document can shift the scores of others.
constexpr std::string_view kRelatedStopText =
    "the and for that this with from are was were not but its has have had into when what which who will "
    "would can could should one two all any each every only also than then there their they them these those "
    "been being does did done our out over under about after before because same more most some such very "
    "just now new own where why how again still yet may must never nothing else other per via both either "
    "whether while until once here off too you your his her she him it's isn't doesn't don't can't won't let "
    "lets get gets got use used uses using make makes made way there's what's that's thing things something "
    "anything everything";

// 'a', 'b', ... for the states of a query.
std::string quotedStates(const std::vector<std::string>& states) {
  // States go into the SQL text without escaping, so this is for the program's own state names,
  // not for input.
  std::string out = "(";
  for (size_t i = 0; i < states.size(); ++i) {
    if (i) out += ", ";
    out += "'" + states[i] + "'";
  }
  return out + ")";
}

// Built on first use and never freed, so the returned reference stays valid until the process
// ends.
const std::string& openStateList() {
  static const std::string* s = new std::string(quotedStates(openStates()));
  return *s;
}
const std::string& endedStateList() {
  static const std::string* s = new std::string(quotedStates(endedStates()));
  return *s;
}

bool hexByte(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// At least 7 bytes of 0-9 and a-f with at least one digit.
bool hexToken(std::string_view t) {
  if (t.size() < 7) return false;
  bool digit = false;
  for (char c : t) {
    if (!hexByte(c)) return false;
    if (c >= '0' && c <= '9') digit = true;
  }
  // Requiring a digit keeps ordinary words out: "defaced" uses only hex letters and gives false,
  // "defaced1" gives true.
  return digit;
}

bool tokenRune(char32_t r) { return r == '_' || r == '-' || IsLetter(r) || IsDigit(r); }

// The label of a shared ref key: its repo, "#", its id.
std::string refLabel(std::string_view key) {
  // Needs the two bars that refKey writes. "pull_request|org/app|12" gives "org/app#12", and
  // "issue||7", which has no repo, gives "#7".
  const size_t a = key.find('|');
  const size_t b = key.find('|', a + 1);
  return std::string(key.substr(a + 1, b - a - 1)) + "#" + std::string(key.substr(b + 1));
}

using freq = std::unordered_map<std::string_view, int>;

// The rarer the item, the larger the weight: with n = 10, a count of 2 gives ln(11/2.5), about
// 1.48, and a count of 10 gives about 0.05. It stays above zero as long as the count doesn't
// exceed n. The added 0.5 keeps a count of 0 from dividing by zero.
double weightOf(const freq& df, std::string_view item, double n) {
  auto it = df.find(item);
  const int f = it == df.end() ? 0 : it->second;
  return std::log((n + 1) / (f + 0.5));
}

// Items sorted by frequency ascending, ties by the item.
std::vector<std::string> rarestFirst(std::vector<std::string> items, const freq& df) {
  auto count = [&](const std::string& s) {
    auto it = df.find(s);
    return it == df.end() ? 0 : it->second;
  };
  std::sort(items.begin(), items.end(), [&](const std::string& x, const std::string& y) {
    const int fx = count(x), fy = count(y);
    return fx != fy ? fx < fy : x < y;
  });
  return items;
}

// set_intersection needs both inputs sorted, which std::set provides, and its result is sorted
// too.
std::vector<std::string> sharedOf(const std::set<std::string>& probe, const std::set<std::string>& doc) {
  std::vector<std::string> out;
  std::set_intersection(probe.begin(), probe.end(), doc.begin(), doc.end(), std::back_inserter(out));
  return out;
}

std::set<std::string> refKeysOf(const std::vector<Ref>& refs) {
  std::set<std::string> out;
  for (const Ref& r : refs) out.insert(refKey(r));
  return out;
}

std::set<std::string> pathSetOf(std::string_view text) {
  std::vector<std::string> paths = ExtractPaths(text);
  return std::set<std::string>(paths.begin(), paths.end());
}

}  // namespace

Status checkBoardRegister(std::span<const KindRow> reg, std::span<const std::string_view> rules) {
  const std::string_view kind = unscopedBoardKind(reg, rules);
  if (kind.empty()) return Ok();
  return ::kesh::Fail(Code::kFailedPrecondition,
                      fmt::format("work: the board scorer uses {}, which the register does not scope for a board",
                                  Quote(kind)));
}

// Orders candidates with equal scores. T-12 gives 12; an id without the prefix, with anything but
// digits after it, or with a number above 2147483647 gives that limit, so it sorts behind ordinary
// task ids.
int64_t pairNumber(std::string_view id) {
  constexpr int64_t kNone = 2147483647;
  if (!id.starts_with("T-") || id.size() == 2) return kNone;
  const std::string_view digits = id.substr(2);
  for (char c : digits) {
    if (c < '0' || c > '9') return kNone;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n > kNone) return kNone;
  return n;
}

// The transparent comparator lets keepToken look up a string_view without building a string.
const std::set<std::string, std::less<>>& relatedStop() {
  static const auto* kStop = [] {
    auto* s = new std::set<std::string, std::less<>>();
    for (std::string& w : Fields(kRelatedStopText)) s->insert(std::move(w));
    return s;
  }();
  return *kStop;
}

// refLabel and the "pull_request|" prefix test in scoreDocs rely on this layout. Only the repo is
// lowercased; kind and id must match exactly.
std::string refKey(std::string_view kind, std::string_view repo, std::string_view id) {
  std::string out(kind);
  out += '|';
  out += ToLower(repo);
  out += '|';
  out += id;
  return out;
}

std::string refKey(const Ref& r) { return refKey(r.Kind, r.Repo, r.ID); }

// Strips common English endings so that forms of a word meet, even where the result is no real
// word. "queries" becomes "query", while "cache", "caches", "cached" and "caching" all become
// "cach". The length limits leave short words alone.
std::string stem(std::string_view token) {
  std::string t(token);
  // The plural goes first, so the next step can still see the ending beneath it: "settings"
  // becomes "setting" and then "sett", the same as "setting" does.
  if (t.size() >= 5 && t.ends_with("ies")) {
    t.resize(t.size() - 3);
    t += 'y';
  } else if (t.size() >= 4 && t.ends_with('s') && !t.ends_with("ss") && !t.ends_with("us")) {
    t.pop_back();
  }
  if (t.size() >= 6 && t.ends_with("ing")) {
    t.resize(t.size() - 3);
  } else if (t.size() >= 5 && t.ends_with("ed")) {
    t.resize(t.size() - 2);
  }
  // Runs last because "caches" has only lost its s by now; without this step it would stay "cache"
  // and miss "cached", which is already "cach".
  if (t.size() >= 5 && t.ends_with('e')) t.pop_back();
  return t;
}

// Expects a lowercased field with its outer hyphens and underscores removed, as tokenSet's flush
// provides. The first character picks the rule. Fields under three characters are dropped, counted
// in runes so that multibyte letters aren't counted by their bytes.
std::optional<std::string> keepToken(std::string_view field) {
  if (RuneCount(field) < 3) return std::nullopt;
  const char first = field.front();
  if (first >= 'a' && first <= 'z') {
    // Tested before stemming, because the stop list holds whole words.
    if (relatedStop().contains(field)) return std::nullopt;
    // Hex tokens skip the stemmer, which would cut "abc123ed" to "abc123" and lose the match.
    if (hexToken(field)) return std::string(field);
    return stem(field);
  }
  if (first >= '0' && first <= '9') {
    // Numbers such as "404" stay whole, and so does a hex run of seven or more bytes; other fields
    // that start with a digit, such as "2nd", are dropped.
    if (std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::string(field);
    }
    if (field.size() >= 7 && std::all_of(field.begin(), field.end(), hexByte)) return std::string(field);
    return std::nullopt;
  }
  if (static_cast<unsigned char>(first) >= 0x80 && IsLetter(DecodeRune(field).rune)) return std::string(field);
  return std::nullopt;
}

std::set<std::string> tokenSet(std::initializer_list<std::string_view> texts) {
  std::set<std::string> out;
  std::string field;
  // Ends the field being built. Hyphens and underscores go from its edges but stay inside, so
  // "--dry-run" yields "dry-run".
  auto flush = [&] {
    std::string_view f = field;
    while (!f.empty() && (f.front() == '-' || f.front() == '_')) f.remove_prefix(1);
    while (!f.empty() && (f.back() == '-' || f.back() == '_')) f.remove_suffix(1);
    if (!f.empty()) {
      if (std::optional<std::string> t = keepToken(f)) out.insert(std::move(*t));
    }
    field.clear();
  };
  for (std::string_view text : texts) {
    for (size_t i = 0; i < text.size();) {
      // ASCII is lowered and classified byte by byte; only bytes from 0x80 up need decoding as
      // runes.
      if (const auto b = static_cast<unsigned char>(text[i]); b < 0x80) {
        ++i;
        const char lower = static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
        if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '_' || lower == '-') {
          field.push_back(lower);
        } else {
          flush();
        }
        continue;
      }
      const DecodedRune d = DecodeRune(text.substr(i));
      i += d.size;
      const char32_t r = ToLowerRune(d.rune);
      if (!tokenRune(r)) {
        flush();
        continue;
      }
      AppendRune(field, r);
    }
    // Closes the field at the end of each text, so the last word of a title can't join the first
    // word of a summary.
    flush();
  }
  return out;
}

// Five items with n = 3 read "a, b, c and 2 more"; with n at or above the size the whole list is
// joined.
std::string joinFirst(const std::vector<std::string>& items, size_t n) {
  if (n >= items.size()) return Join(items, ", ");
  std::vector<std::string> first(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
  return Join(first, ", ") + fmt::format(" and {} more", items.size() - n);
}

// The register has the last word on strength: when the kind's ceiling has a greater StrengthRank
// than the wanted strength, the ceiling takes its place. A kind with no row in Kinds keeps the
// wanted strength.
KindHit boardHit(std::string_view kind, std::string_view wanted, std::string_view evidence) {
  std::string strength(wanted);
  for (const KindRow& row : Kinds) {
    if (row.Kind != kind) continue;
    if (StrengthRank(row.Ceiling) > StrengthRank(wanted)) strength = std::string(row.Ceiling);
    break;
  }
  return KindHit{std::string(kind), std::move(strength), std::string(evidence)};
}

// The pointers refer into docs and serve only for the duration of the scoreDocs call.
std::vector<Candidate> scoreSets(const probeSets& probe, const std::vector<relatedDoc>& docs, int top) {
  std::vector<const relatedDoc*> of;
  of.reserve(docs.size());
  for (const relatedDoc& d : docs) of.push_back(&d);
  return scoreDocs(probe, of, top);
}

std::vector<Candidate> scoreDocs(const probeSets& probe, std::span<const relatedDoc* const> docs, int top) {
  std::vector<Candidate> out;
  if (docs.empty()) return out;
  // The maps hold views into the strings of the probe and the documents, so those sets must not
  // change while scoring runs.
  freq wordDF, pathDF;
  for (const std::string& w : probe.words) ++wordDF[w];
  for (const std::string& p : probe.paths) ++pathDF[p];
  for (const relatedDoc* d : docs) {
    for (const std::string& w : d->words) ++wordDF[w];
    for (const std::string& p : d->paths) ++pathDF[p];
  }
  // The probe counts as one more document because its items were counted above as well; that way
  // no count exceeds n and weightOf stays positive.
  const double n = static_cast<double>(docs.size()) + 1;
  double probeWeight = 0;
  for (const std::string& w : probe.words) probeWeight += weightOf(wordDF, w, n);
  const double fileNorm = std::log(n + 1);

  for (const relatedDoc* doc : docs) {
    const relatedDoc& d = *doc;
    std::vector<KindHit> hits;
    double score = 0;

    std::vector<std::string> prs, issues;
    for (const std::string& key : sharedOf(probe.refs, d.refs)) {
      (key.starts_with("pull_request|") ? prs : issues).push_back(refLabel(key));
    }
    // A flat value, so three shared refs score no more than one.
    if (!prs.empty() || !issues.empty()) score = 1.0;
    std::sort(prs.begin(), prs.end());
    std::sort(issues.begin(), issues.end());
    if (!prs.empty()) hits.push_back(boardHit("same_pr", "strong", "both name pull request " + Join(prs, ", ")));
    if (!issues.empty()) hits.push_back(boardHit("same_issue", "strong", "both name issue " + Join(issues, ", ")));

    std::vector<std::string> paths = sharedOf(probe.paths, d.paths);
    if (!paths.empty()) {
      double fileWeight = 0;
      for (const std::string& p : paths) fileWeight += weightOf(pathDF, p, n);
      // With nine documents n is 10, so one path named only by the probe and this document weighs
      // 1.48 against a norm of ln 11, about 2.40. That gives 0.62, a strong hit that adds 0.19.
      // With a single document the same match gives 0.17 and is weak.
      const double files = std::min(1.0, fileWeight / fileNorm);
      score += 0.3 * files;
      paths = rarestFirst(std::move(paths), pathDF);
      const char* want = files >= 0.5 ? "strong" : files >= 0.2 ? "likely" : "weak";
      hits.push_back(boardHit("same_files", want, "both name " + joinFirst(paths, 3)));
    }

    if (!probe.discoveredFrom.empty() && probe.discoveredFrom == d.task.ID) {
      score += 0.3;
      hits.push_back(boardHit("same_parent", "likely", "found while working " + d.task.ID));
    }

    // The empty checks matter: without them, two items that both lack a parent or a session would
    // count as related.
    const bool sameParent = !probe.discoveredFrom.empty() && probe.discoveredFrom == d.discoveredFrom;
    const bool sameRun = !probe.session.empty() && probe.session == d.session;
    // Added once even when both hold, though each then gets its own hit.
    if (sameParent || sameRun) score += 0.15;
    if (sameParent) {
      hits.push_back(boardHit("same_parent", "likely", "both found while working " + probe.discoveredFrom));
    }
    if (sameRun) hits.push_back(boardHit("same_run", "likely", "filed by the same session"));

    // A probe without words has weight 0, which would otherwise be a divisor below.
    if (probeWeight > 0) {
      std::vector<std::string> words = sharedOf(probe.words, d.words);
      if (!words.empty()) {
        double sharedWeight = 0, candWeight = 0;
        for (const std::string& w : words) sharedWeight += weightOf(wordDF, w, n);
        for (const std::string& w : d.words) candWeight += weightOf(wordDF, w, n);
        const double containment = sharedWeight / probeWeight;
        const double dice = 2 * sharedWeight / (candWeight + probeWeight);
        // Containment is the part of the probe's weight found in the document, and dice measures
        // the overlap against both. With shared 3 and probe 6, a document of weight 12 scores 0.5
        // by containment, while one of weight 3 scores 0.67 by dice.
        score += std::max(containment, dice);
        words = rarestFirst(std::move(words), wordDF);
        hits.push_back(boardHit("same_words", "weak", "rare words both use: " + joinFirst(words, 5)));
      }
    }

    // The threshold sees the exact score; rounding to three decimals comes only when the candidate
    // is stored.
    if (!scoreKept(score)) continue;
    out.push_back(Candidate{d.task, std::round(score * 1000) / 1000, std::move(hits)});
  }
  // Compares rounded scores, so 0.5004 and 0.4996 tie at 0.5 and the lower task number goes first.
  // Issues share one pairNumber, so stable_sort keeps tied issues in their input order.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& x, const Candidate& y) {
    if (x.Score != y.Score) return x.Score > y.Score;
    return pairNumber(x.Task.ID) < pairNumber(y.Task.ID);
  });
  // A top of zero or less means no limit.
  if (top > 0 && out.size() > static_cast<size_t>(top)) out.resize(static_cast<size_t>(top));
  return out;
}

std::vector<Candidate> scoreCandidates(const std::vector<relatedDoc>& docs, const Probe& p) {
  probeSets ps;
  // The summary feeds the words only; refs and paths are taken from the title, description and
  // acceptance.
  ps.words = tokenSet({p.Title, p.Summary, p.Description, p.Acceptance});
  ps.refs = refKeysOf(ExtractRefs("", p.Title, p.Description, p.Acceptance));
  ps.paths = pathSetOf(p.Title + "\n" + p.Description + "\n" + p.Acceptance);
  ps.session = p.Session;
  ps.discoveredFrom = p.DiscoveredFrom;
  return scoreSets(ps, docs, kCandidateCap);
}

// Builds the documents in three passes over one filter: the task rows with their words, then the
// refs, then the paths. Refs and paths come from their tables and aren't extracted from the text
// again.
Result<std::vector<relatedDoc>> openDocs(store::Db& q, std::string_view repository) {
  const std::string key = RepositoryKey(repository);
  const std::string open = fmt::format("state IN {} AND repository_key = ?1", openStateList());
  std::vector<relatedDoc> out;
  {
    constexpr std::string_view what = "work: reading the open tasks to compare with";
    KESH_TRY(store::EachRow(
        q,
        {fmt::format(
             "SELECT id, COALESCE(title, ''), COALESCE(summary, ''), COALESCE(description, ''), "
             "COALESCE(acceptance, ''), COALESCE(assignment, ''), COALESCE(state, ''), "
             "COALESCE(discovered_from, ''), "
             "COALESCE(created_by_session, ''), COALESCE(created_at, '') FROM tasks WHERE {}",
             open),
         what},
        [&](const store::Stmt& row) {
          relatedDoc d;
          d.task.ID = row.Text(0);
          d.task.Title = row.Text(1);
          d.task.Summary = row.Text(2);
          d.task.Description = row.Text(3);
          d.task.Acceptance = row.Text(4);
          d.task.Assignment = row.Text(5);
          d.task.State = row.Text(6);
          d.discoveredFrom = row.Text(7);
          d.session = row.Text(8);
          d.createdAt = row.Text(9);
          d.words = tokenSet({d.task.Title, d.task.Summary, d.task.Description, d.task.Acceptance});
          out.push_back(std::move(d));
        },
        key));
  }
  if (out.empty()) return out;
  // The keys are views into the ids held by out, so out must not grow or be reordered from here
  // on.
  std::unordered_map<std::string_view, size_t> at;
  for (size_t i = 0; i < out.size(); ++i) at.emplace(out[i].task.ID, i);
  {
    constexpr std::string_view what = "work: reading what the open tasks point at";
    KESH_TRY(store::EachRow(
        q,
        {fmt::format("SELECT task_id, kind, repo, id FROM task_refs WHERE task_id IN (SELECT id "
                     "FROM tasks WHERE {})",
                     open),
         what},
        [&](const store::Stmt& row) {
          auto it = at.find(row.TextView(0));
          // A task that wasn't in the first read has no slot, so its rows are skipped.
          if (it == at.end()) return;
          out[it->second].refs.insert(refKey(row.TextView(1), row.TextView(2), row.TextView(3)));
        },
        key));
  }
  {
    constexpr std::string_view what = "work: reading the files the open tasks name";
    KESH_TRY(store::EachRow(
        q,
        {fmt::format("SELECT task_id, path FROM task_paths WHERE task_id IN (SELECT id FROM tasks "
                     "WHERE {})",
                     open),
         what},
        [&](const store::Stmt& row) {
          auto it = at.find(row.TextView(0));
          if (it == at.end()) return;
          out[it->second].paths.insert(row.Text(1));
        },
        key));
  }
  return out;
}

// Reads the open issues of the repository's mirror target, or none if there is no target. An issue
// linked to a task that hasn't ended is left out, so the same work doesn't appear as both task and
// issue.
Result<std::vector<relatedDoc>> readIssueDocs(store::Db& q, std::string_view repository) {
  KESH_ASSIGN_OR_RETURN(std::string target, mirrorTargetTx(q, repository));
  std::vector<relatedDoc> out;
  if (target.empty()) return out;
  auto st = q.Prepare(fmt::format(
      "SELECT i.number, i.title, i.body, i.author FROM issue_cache AS i WHERE i.repository_key = ?1 AND "
      "(i.marker_repo = ?2 OR i.marker_repo = '') AND i.state = 'open' AND i.missing_since IS NULL AND NOT EXISTS "
      "(SELECT 1 FROM task_issue AS l JOIN tasks AS t ON t.id = l.task_id WHERE l.repository_key = i.repository_key "
      "AND l.number = i.number AND t.state NOT IN {}) ORDER BY i.number",
      endedStateList()));
  if (!st) return ::kesh::Fail(std::move(st).error());
  st->Bind(1, target);
  st->Bind(2, RepositoryKey(repository));
  KESH_TRY(store::EachRow(*st, [&](const store::Stmt& row) {
    relatedDoc d;
    const std::string number = std::to_string(row.Int64(0));
    // This form keeps issue ids apart from task ids and makes pairNumber place them after tasks on
    // a tie.
    d.task.ID = "gh#" + number;
    d.task.Title = row.Text(1);
    d.task.Description = row.Text(2);
    d.task.Assignment = row.Text(3);
    d.task.State = "open";
    d.words = tokenSet({d.task.Title, d.task.Description});
    d.refs = refKeysOf(ExtractRefs("", d.task.Title, d.task.Description, ""));
    // The issue's own key, without a repo, so a probe that holds a ref to this number with no repo
    // gets a same_issue hit.
    d.refs.insert(refKey("issue", "", number));
    d.paths = pathSetOf(d.task.Title + "\n" + d.task.Description);
    out.push_back(std::move(d));
  }));
  return out;
}

// An unreadable issue copy costs only the issues: it is logged and an empty list returned, whereas
// a failure in openDocs fails the whole lookup.
std::vector<relatedDoc> issueDocs(const Core& s, store::Db& q, std::string_view repository) {
  auto got = readIssueDocs(q, repository);
  if (got) return std::move(*got);
  s.warnf(fmt::format(
      "kesh: the issue copy of {} could not be read for the filing check, so only tasks were compared: {}\n",
      repository, got.error().text()));
  return {};
}

Result<std::vector<std::string>> planTasks(store::Db& q, std::string_view plan) {
  const std::string what = fmt::format("work: reading the tasks {} filed", plan);
  std::vector<std::string> out;
  Status read = store::EachRow(
      q,
      {"SELECT s.task_id FROM plan_steps AS s JOIN plans AS p ON p.id = s.plan_id WHERE s.plan_id "
       "= ? AND "
       "p.state = 'in_motion' AND s.task_id IS NOT NULL AND s.removed_at IS NULL ORDER BY "
       "s.task_id",
       what},
      [&](const store::Stmt& row) { out.push_back(row.Text(0)); }, plan);
  if (!read) {
    // A database without these tables has no plans, so this counts as an empty answer; other
    // errors go to the caller.
    if (noSuchTable(read.error())) return std::vector<std::string>{};
    return ::kesh::Fail(std::move(read).error());
  }
  return out;
}

Result<std::map<std::string, std::vector<std::string>>> repositoryPlanTasks(store::Db& q,
                                                                             std::string_view repository) {
  std::map<std::string, std::vector<std::string>> out;
  const std::string key = RepositoryKey(repository);
  // With an empty key the query would pick up the plans whose own key is blank, so it stops here.
  if (key.empty()) return out;
  const std::string what = fmt::format("work: reading the tasks {}'s plans filed", repository);
  Status read = store::EachRow(
      q,
      {"SELECT p.id, p.repository, s.task_id FROM plans AS p JOIN plan_steps AS s ON s.plan_id = "
       "p.id WHERE "
       "p.state = 'in_motion' AND (p.repository_key = ?1 OR p.repository_key = '') AND s.task_id "
       "IS NOT NULL AND "
       "s.removed_at IS NULL ORDER BY p.id, s.task_id",
       what},
      [&](const store::Stmt& row) {
        // The query also lets through plans with a blank repository_key; for those the stored
        // repository name has to decide.
        if (SameRepository(row.TextView(1), repository)) out[row.Text(0)].push_back(row.Text(2));
      },
      key);
  if (!read) {
    if (noSuchTable(read.error())) return std::map<std::string, std::vector<std::string>>{};
    return ::kesh::Fail(std::move(read).error());
  }
  return out;
}

Result<std::vector<Candidate>> Tasks::Candidates(const Context&, const Probe& p) {
  // Without a repository there is nothing to compare with, which is an empty success and not an
  // error.
  if (TrimSpace(p.Repository).empty()) return std::vector<Candidate>{};
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(std::move(c).error());
  store::Db& q = **c;
  KESH_ASSIGN_OR_RETURN(std::vector<relatedDoc> docs, openDocs(q, p.Repository));
  if (p.WithIssues) {
    std::vector<relatedDoc> issues = issueDocs(core_, q, p.Repository);
    docs.insert(docs.end(), std::make_move_iterator(issues.begin()), std::make_move_iterator(issues.end()));
  }
  std::set<std::string, std::less<>> excluded;
  // Ids are trimmed and then matched whole, so "gh#12" can exclude an issue just as "T-12"
  // excludes a task.
  for (const std::string& id : p.Exclude) excluded.insert(std::string(TrimSpace(id)));
  const std::string plan(TrimSpace(p.FromPlan));
  if (!plan.empty()) {
    KESH_ASSIGN_OR_RETURN(std::vector<std::string> filed, planTasks(q, plan));
    excluded.insert(filed.begin(), filed.end());
  }
  // Must come before scoring: an excluded document would otherwise still count in the word and
  // path frequencies and could take one of the limited places.
  std::erase_if(docs, [&](const relatedDoc& d) { return excluded.contains(d.task.ID); });
  return scoreCandidates(docs, p);
}

}  // namespace kesh::work
