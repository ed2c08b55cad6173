/*
 * Grades a sweep's proposed folds against an answer key and prints the outcome. Score indexes the
 * sweep by task and by pair, then makes two passes: over the key's members for recall, and over
 * the proposed members for precision. One pair can therefore leave lines from both passes. The
 * wording helpers look pairs up in an index that points into the sweep, so the sweep must outlive
 * it. Report::Text formats the stored counts and verdicts without working them out again.
 */
#include "relatedwork/score.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"

namespace kesh::relatedwork {
namespace {

constexpr size_t kKeyLimit = 16 << 20;

// A parse failure becomes nullopt, so an unreadable time is treated like a missing one and does
// not stop the scoring.
std::optional<Time> ReadTime(std::string_view s) {
  Result<Time> t = ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

// "2006-01-02" only, a real day.
std::optional<Time> ReadDay(std::string_view s) {
  // The length is tested first, which keeps the fixed positions read here and below in range.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Digits are checked before std::stoi, which throws on letters and would accept a sign or
  // leading blanks.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  int y = std::stoi(std::string(s.substr(0, 4))), m = std::stoi(std::string(s.substr(5, 2))),
      d = std::stoi(std::string(s.substr(8, 2)));
  Time t = FromCivil(y, m, d);
  // The round trip refuses days the calendar lacks: 2026-02-30 cannot come back as the same year,
  // month and day.
  Civil c = ToCivil(t);
  if (c.year != y || c.month != m || c.day != d) return std::nullopt;
  return t;
}

std::string Quoted(const std::string& sentence) {
  return sentence.empty() ? "" : ": “" + sentence + "”";
}

// Score fills the index with keys from PairOf too, and both sides must keep using it or lookups
// miss. Null means the sweep recorded no such pair.
const SweepPair* Find(const PairIndex& pairs, const std::string& a, const std::string& b) {
  auto it = pairs.find(work::PairOf(a, b));
  return it == pairs.end() ? nullptr : it->second;
}

std::vector<std::string> OthersOf(const work::Suggestion& fold, const std::string& task) {
  std::vector<std::string> out;
  for (const std::string& id : fold.Tasks())
    if (id != task) out.push_back(id);
  return out;
}

bool Holds(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// An empty list still prints its heading with (0), so the report's sections stay the same from run
// to run.
void Section(std::string& out, std::string_view title, const std::vector<std::string>& lines) {
  out += fmt::format("\n{} ({})\n", title, lines.size());
  for (const std::string& l : lines) out += "  " + l + "\n";
}

}  // namespace

// Chooses on emptiness alone: a WrittenAt that does not parse is still returned here, while
// filedAfter then compares with Written.
std::string Key::keyWritten() const { return Source.WrittenAt.empty() ? Source.Written : Source.WrittenAt; }

// Tasks missing from created, or with an unreadable time, are passed over. When neither of the
// key's own times can be read the result is empty, so Score treats no task as new. The result
// follows the order a, b.
std::vector<std::string> Key::filedAfter(const std::string& a, const std::string& b,
                                         const std::map<std::string, std::string>& created) const {
  std::vector<std::string> out;
  std::optional<Time> at = ReadTime(Source.WrittenAt);
  std::optional<Time> day = at ? std::nullopt : ReadDay(Source.Written);
  for (const std::string& id : {a, b}) {
    auto c = created.find(id);
    if (c == created.end()) continue;
    std::optional<Time> t = ReadTime(c->second);
    if (!t) continue;
    // A bare date does not give the hour, so a task counts only from the next UTC midnight: for
    // 2026-06-01, 18:00Z that day is not after and 2026-06-02T00:00Z is. A full moment is compared
    // strictly, so an equal time is not after.
    bool after = at ? *t > *at : day ? *t >= StartOfUTCDay(*day) + 24 * kHour : false;
    if (!after) continue;
    Civil cv = ToCivil(*t);
    out.push_back(fmt::format("{} (filed {:04d}-{:02d}-{:02d} {:02d}:{:02d}Z)", id, cv.year, cv.month, cv.day,
                              cv.hour, cv.minute));
  }
  return out;
}

Result<Key> LoadKey(const std::string& path) {
  Result<std::string> text = ReadFileBounded(path, kKeyLimit);
  if (!text) return Fail(Wrap(text.error(), "reading the answer key"));
  Result<Key> key = json::Decode<Key>(*text);
  if (!key) return Fail(Wrap(key.error(), "the answer key " + path + " does not read"));
  // A key that holds only related groups is refused as well, since recall is counted over fold
  // members.
  if (key->Folds.empty()) return Fail(Code::kInvalidArgument, "the answer key " + path + " names no folds");
  return key;
}

std::string ordinal(int n) {
  if (n == 0) return "—";
  int last2 = n % 100, last = n % 10;
  std::string suffix = "th";
  // 11, 12 and 13 keep "th" in every hundred: 111 leaves 11 and reads "111th", while 101 leaves 1
  // and reads "101st".
  if (last2 < 11 || last2 > 13) {
    if (last == 1) suffix = "st";
    else if (last == 2) suffix = "nd";
    else if (last == 3) suffix = "rd";
  }
  return std::to_string(n) + suffix;
}

std::string rankWords(const PairIndex& pairs, const std::string& a, const std::string& b) {
  const SweepPair* p = Find(pairs, a, b);
  if (p == nullptr) return "";
  // The pair may be stored the other way round, so the ranks are swapped to suit the caller. With
  // A = T-1, B = T-2, RankAB = 1 and RankBA = 3, asking for T-2, T-1 gives "T-2 ranks T-1 3rd, T-1
  // ranks T-2 1st".
  int ab = p->A == a ? p->RankAB : p->RankBA;
  int ba = p->A == a ? p->RankBA : p->RankAB;
  return fmt::format("{} ranks {} {}, {} ranks {} {}, score {:.3f}", a, b, ordinal(ab), b, a, ordinal(ba), p->Score);
}

// The result starts with a blank because callers append it straight to a line. Two tasks can share
// a fold without a pair of their own, when other members join them; that case gets its own words.
std::string pairWords(const PairIndex& pairs, int reportDepth, const std::string& a, const std::string& b) {
  const SweepPair* p = Find(pairs, a, b);
  if (p == nullptr)
    return fmt::format(" (no direct link: joined through the group; neither ranks the other in its {} closest)",
                       reportDepth);
  std::string out = " (" + rankWords(pairs, a, b);
  if (p->Judged) out += "; judged " + p->Label + Quoted(p->Sentence);
  return out + ")";
}

// Names the first stage at which the pair dropped out: not ranked, ranked but not judged, or
// judged. A judged pair also gets the reason for a cut if it was cut.
std::string missWhy(const PairIndex& pairs, int reportDepth, const std::string& m, const std::string& s) {
  const SweepPair* p = Find(pairs, m, s);
  if (p == nullptr)
    return fmt::format("not in the top {} — neither ranks the other among its {} closest", reportDepth, reportDepth);
  std::string out = rankWords(pairs, m, s);
  if (!p->Judged) return out + "; not judged: " + p->Skipped;
  out += "; judged " + p->Label + Quoted(p->Sentence);
  if (p->Cut) out += ", but cut: " + p->CutWhy;
  return out;
}

std::string broaderSaid(const PairIndex& pairs, const std::string& m, const std::vector<std::string>& survivors) {
  std::vector<std::string> said;
  for (const std::string& id : survivors) {
    // Happens when the sweep chose m itself as survivor: Score passes the key's survivor and the
    // sweep's, and a task has no link with itself.
    if (id == m) continue;
    const SweepPair* p = Find(pairs, m, id);
    std::string link = m + "–" + id;
    if (p == nullptr)
      said.push_back(link + " not linked");
    else if (!p->Judged)
      said.push_back(link + " not judged");
    else if (!p->Broader.empty())
      said.push_back(p->Broader + ", on " + link);
    else
      said.push_back("neither, on " + link);
  }
  return Join(said, "; ");
}

// Scorable and Proposed are the two denominators. A pair the key cannot decide goes into a list
// without raising either, so it neither helps nor hurts the verdict.
Report Score(const Key& key, const SweepResult& sweep) {
  Report r;
  r.SweepID = sweep.SweepID;
  r.Repository = sweep.Repository;
  r.Depth = sweep.Depth;
  r.ReportDepth = sweep.ReportDepth;
  r.Calls = sweep.Calls;
  r.CallCap = sweep.CallCap;
  r.Retries = sweep.Retries;
  r.KeyPlan = key.Source.Plan;
  r.KeyWritten = key.keyWritten();

  std::set<std::string> open;
  std::map<std::string, std::string> created;
  for (const work::SweepTask& t : sweep.Open) {
    open.insert(t.ID);
    created[t.ID] = t.CreatedAt;
  }
  PairIndex pairs;
  // Stores addresses of the sweep's own elements, so sweep.Pairs must not change while the index
  // is in use. If a pair occurs twice, the later one wins.
  for (const SweepPair& p : sweep.Pairs) pairs[work::PairOf(p.A, p.B)] = &p;
  std::map<std::string, const work::Suggestion*> proposed;
  for (const work::Suggestion& f : sweep.Folds)
    for (const std::string& id : f.Tasks()) proposed[id] = &f;
  std::map<std::string, size_t> keyFold;
  for (size_t i = 0; i < key.Folds.size(); ++i) {
    // Numbers folds from 1, so readers of this map must subtract 1 before indexing key.Folds.
    // Survivor and members share the number, which lets the second pass compare groups whatever
    // the direction.
    keyFold[key.Folds[i].Survivor] = i + 1;
    for (const std::string& m : key.Folds[i].Members) keyFold[m] = i + 1;
  }
  auto proposedFor = [&](const std::string& id) -> const work::Suggestion* {
    auto it = proposed.find(id);
    return it == proposed.end() ? nullptr : it->second;
  };

  for (const KeyFold& f : key.Folds) {
    const std::string& s = f.Survivor;
    // Recall counts members, not folds: a key fold with three members adds up to three to
    // Scorable.
    for (const std::string& m : f.Members) {
      std::string line = m + " → " + s;
      const work::Suggestion* g = proposedFor(m);
      // The member is checked before the survivor, so a pair with both tasks closed lands in
      // NotScorable and SurvivorGone keeps only members that are still open.
      if (!open.contains(m)) {
        r.NotScorable.push_back(line + ": " + m + " is no longer open");
        continue;
      }
      if (!open.contains(s)) {
        line += ": survivor gone — " + s + " is no longer open and " + m + " is";
        if (g)
          line += fmt::format("; the sweep proposed {} in a fold with {} (survivor {})", m, Join(OthersOf(*g, m), ", "),
                              g->Survivor);
        r.SurvivorGone.push_back(line);
        continue;
      }
      ++r.Scorable;
      // Sharing the proposed fold is enough for a hit; the strict count also needs the key's
      // survivor. If the key says T-3 → T-2 and the sweep folds both into T-9, Hits rises and
      // StrictHits does not.
      if (g && Holds(g->Tasks(), s)) {
        ++r.Hits;
        if (g->Survivor == s) {
          ++r.StrictHits;
          r.HitLines.push_back(line + pairWords(pairs, r.ReportDepth, m, s));
        } else {
          const std::string& p = g->Survivor;
          r.HitLines.push_back(line + ": found, into " + p + " — the key's survivor is " + s +
                               pairWords(pairs, r.ReportDepth, m, s));
          // Such a pair is listed twice, here and among the hits, so the list lengths do not add
          // up to Scorable.
          r.WrongSurvivor.push_back(line + ": right group, survivor " + p + " where the key says " + s +
                                    " (model said broader: " + broaderSaid(pairs, m, {s, p}) + ")");
        }
        continue;
      }
      line += ": " + missWhy(pairs, r.ReportDepth, m, s);
      if (g) line += fmt::format("; {} was proposed with {} instead", m, Join(OthersOf(*g, m), ", "));
      r.Misses.push_back(line);
    }
  }

  for (const work::Suggestion& g : sweep.Folds) {
    const std::string& p = g.Survivor;
    for (const work::SuggestionMember& mem : g.Members) {
      const std::string& n = mem.Task;
      std::string line = n + " into " + p;
      auto kn = keyFold.find(n), kp = keyFold.find(p);
      // Tests the group only, so a fold with another survivor than the key's is still correct for
      // precision.
      if (kn != keyFold.end() && kp != keyFold.end() && kn->second == kp->second) {
        const std::string& ks = key.Folds[kn->second - 1].Survivor;
        // The first pass left this group out of recall for the same reason, so it is kept out of
        // precision too.
        if (!open.contains(ks)) {
          r.SurvivorGone.push_back(line + ": proposed; both are in the key's fold into " + ks +
                                   ", which is no longer open — not counted");
        } else {
          ++r.Proposed;
          ++r.Correct;
        }
        continue;
      }
      const KeyRelated* rel = nullptr;
      // Comes before the filing-time test: a pair the key names as related is a false fold even if
      // a task was filed later. The first group holding both gives the name.
      for (const KeyRelated& kr : key.Related)
        if (Holds(kr.Members, n) && Holds(kr.Members, p)) {
          rel = &kr;
          break;
        }
      if (rel) {
        ++r.Proposed;
        r.FalseFolds.push_back(line + ": the key says related (" + rel->Name + ")" +
                               pairWords(pairs, r.ReportDepth, n, p));
        continue;
      }
      // Reached only when the key says nothing that joins the pair. A late task explains that
      // silence, so the proposal is listed but not counted.
      std::vector<std::string> late = key.filedAfter(n, p, created);
      if (!late.empty()) {
        r.NewSinceKey.push_back(line + ": " + Join(late, ", ") + " was filed after the key was written (" +
                                r.KeyWritten + "), so the key could not hold it" +
                                pairWords(pairs, r.ReportDepth, n, p));
        continue;
      }
      ++r.Proposed;
      r.FalseFolds.push_back(line + ": not in the key" + pairWords(pairs, r.ReportDepth, n, p));
    }
  }

  // Whole-number products avoid rounding at the bar. For recall 5 of 6 gives 60 >= 60 and is met,
  // 4 of 5 gives 48 >= 50 and is not; for precision 9 of 10 gives 90 >= 90, 8 of 9 gives 80 >= 81.
  // The >= 1 tests keep 0 of 0 from passing.
  r.RecallOK = r.Scorable >= 1 && 12 * r.Hits >= 10 * r.Scorable;
  r.PrecisionOK = r.Proposed >= 1 && 10 * r.Correct >= 9 * r.Proposed;
  r.Pass = r.RecallOK && r.PrecisionOK;
  // Makes the report independent of the order of folds in the key and the sweep. The order is by
  // characters, so T-10 comes before T-2.
  for (std::vector<std::string>* list :
       {&r.HitLines, &r.Misses, &r.FalseFolds, &r.NewSinceKey, &r.WrongSurvivor, &r.SurvivorGone, &r.NotScorable})
    std::sort(list->begin(), list->end());
  return r;
}

std::string Report::Text() const {
  std::string out = fmt::format("SWEEP SCORE · {} · {}\n", SweepID, Repository);
  out += fmt::format("judged each task's {} closest (ranks recorded to {}) · {} of {} calls, {} of them {} of a "
                     "timed-out call\n",
                     Depth, ReportDepth, Calls, CallCap, Retries, Retries == 1 ? "a retry" : "retries");
  out += fmt::format("answer key: {} (written {})\n\n", KeyPlan, KeyWritten);
  // The bar figures printed here and below are separate from those in Score, so a changed bar must
  // be changed in both places.
  out += fmt::format("fold recall {}/{} by group ({} strict, with the key's survivor) — bar {} of {}: {}\n", Hits,
                     Scorable, StrictHits, 10, 12, RecallOK ? "met" : "below");
  out += fmt::format("fold precision {}/{} — bar {} in {}: {}\n", Correct, Proposed, 9, 10,
                     PrecisionOK ? "met" : "below");
  out += Pass ? "PASS\n" : "BELOW THE BAR\n";
  Section(out, "Hits", HitLines);
  Section(out, "Misses", Misses);
  Section(out, "False folds", FalseFolds);
  Section(out,
          "Right group, another survivor — found by group, not strict; the owner picks the survivor when approving",
          WrongSurvivor);
  Section(out, "New since the key — a task filed after the key was written; not counted, for the owner to judge",
          NewSinceKey);
  Section(out, "Survivor gone — neither a hit nor a miss, until the owner says where they go", SurvivorGone);
  Section(out, "Not scorable — a task has ended", NotScorable);
  return out;
}

}  // namespace kesh::relatedwork
