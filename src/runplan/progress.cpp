/*
 * Builds the plan record from commits, ticks and the part in hand. Commits are first folded into
 * facts per part, because the later loop over the parts ranks the evidence: a closing commit beats
 * a tick, a tick beats a wip commit, and being in hand counts last. That loop also gathers the
 * tallies behind the header, the chips and the fold, so those come after it. Nothing is kept
 * between calls, but during Join the tick map points into the caller's inputs.
 */
#include "runplan/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/strings.h"
#include "runplan/eta.h"

namespace kesh::runplan {

namespace {

// What the commits say of one part.
struct Facts {
  std::vector<std::string> shas;  // oldest first, no repeats
  bool closed = false;
  Time closed_at;
  Time wip_at;
};

// A linear search keeps the order of first arrival and lets a commit that names a part twice add
// its SHA once.
void AddOnce(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// The first rule that holds wins, so the order of the lines is the precedence: with a declared
// time and a loose commit while parts are open, only the declared time is shown. Parts counted in
// not_seen are already inside done.
std::string Header(const Inputs& in, int64_t done, int64_t total, int64_t not_seen,
                   size_t loose) {
  const std::string base = fmt::format("{} of {}", done, total);
  const int64_t open = total - done;
  auto word = [&](Time t) { return ClockWord(t, in.Loc); };
  if (in.HandedBack && open > 0) return "handed back · " + Plural(open, "part") + " open";
  if (in.Final)
    return base + " · " + (IsZero(in.FinalAt) ? "final reading" : "final reading " + word(in.FinalAt));
  if (!IsZero(in.ChangedAt)) return base + " · plan changed " + word(in.ChangedAt);
  if (not_seen > 0) return fmt::format("{} · {} {}", base, not_seen, "stated, not seen");
  if (open > 0 && !IsZero(in.DeclaredAt)) return base + " · declared " + word(in.DeclaredAt);
  if (loose > 0) return base + " · " + Plural(static_cast<int64_t>(loose), "commit") + " not tied to a part";
  return base;
}

}  // namespace

// Adds a plain s for all but exactly 1, so it fits only nouns with a regular plural.
std::string Plural(int64_t n, std::string_view noun) {
  if (n == 1) return "1 " + std::string(noun);
  return fmt::format("{} {}s", n, noun);
}

void Inputs::FromObserved(const wire::Observed* observed) {
  if (observed == nullptr) return;
  if (observed->last_test && observed->last_test->result == "passed")
    TestPassedAt = observed->last_test->at;
  HandedBack = observed->handed_back == "yes";
  // Stored whether or not the run is final; the header and meta words use it only when Final is
  // set.
  FinalAt = observed->read_at;
}

wire::RunPlan Join(const Inputs& in) {
  wire::RunPlan out;
  out.by = in.By;
  out.declared_at = in.DeclaredAt;
  out.changed_at = in.ChangedAt;
  out.final = in.Final;
  out.total = static_cast<int64_t>(in.Plan.Parts.size());
  auto word = [&](Time t) { return ClockWord(t, in.Loc); };

  std::map<std::string, Facts, std::less<>> facts;
  // Every plan key gets an entry before any commit is read, so a failed find below means a key
  // outside the plan, and facts.at in the part loop cannot throw.
  for (const Part& p : in.Plan.Parts) facts.emplace(p.Key, Facts{});

  // Oldest first, so later visits leave the newest closing and wip times.
  std::vector<wire::PlanLoose> loose;
  for (auto c = in.Commits.rbegin(); c != in.Commits.rend(); ++c) {
    bool named = false;
    std::string unknown;
    for (const std::string& v : c->Values) {
      PartLine pl = ParsePartLine(v);
      if (pl.Key.empty()) continue;
      auto f = facts.find(pl.Key);
      if (f == facts.end()) {
        if (unknown.empty()) unknown = pl.Key;
        continue;
      }
      named = true;
      AddOnce(f->second.shas, c->SHA);
      // A wip value does not reopen a part: closed stays true once set, whatever the order of
      // values or commits.
      if (pl.Wip) {
        f->second.wip_at = c->At;
      } else {
        f->second.closed = true;
        f->second.closed_at = c->At;
      }
    }
    if (!named) loose.push_back(wire::PlanLoose{c->SHA, c->Subject, std::move(unknown)});
  }
  // Counted before the cut, since the header speaks of all loose commits: 25 of them leave 20
  // entries but still read as 25.
  const size_t loose_count = loose.size();
  std::reverse(loose.begin(), loose.end());
  if (loose.size() > kLooseShown) loose.resize(kLooseShown);
  out.loose = std::move(loose);

  std::map<std::string, const outputs::DoneRecord*, std::less<>> ticks;
  for (const outputs::DoneRecord& t : in.Ticks) {
    if (!facts.contains(t.Key)) continue;
    auto [it, fresh] = ticks.emplace(t.Key, &t);
    // The later tick wins. On equal times the one further down the list wins, because only a
    // strictly older one is turned away.
    if (!fresh && !(t.At < it->second->At)) it->second = &t;
  }

  const std::string in_hand = (in.Final || in.HandedBack) ? "" : in.InHand;
  int64_t not_seen = 0, holding = 0, begun = 0, not_yet = 0, lead = 0;
  bool leading = true;
  for (const Part& p : in.Plan.Parts) {
    const Facts& f = facts.at(p.Key);
    wire::PlanPart pp{.key = p.Key, .title = p.Title, .state = "open", .commits = f.shas};
    auto tick_it = ticks.find(p.Key);
    const outputs::DoneRecord* tick = tick_it == ticks.end() ? nullptr : tick_it->second;
    if (f.closed) {
      pp.state = "done";
      pp.by = "commit";
      pp.at = f.closed_at;
      pp.line = kesh::Join(pp.commits, " + ") + " " + word(f.closed_at);
      pp.row = word(f.closed_at);
      pp.hover = "done by commit · " + pp.line;
    } else if (tick != nullptr && !tick->Commit.empty()) {
      pp.by = tick->By;
      pp.at = tick->At;
      const std::string want = ToLower(TrimSpace(tick->Commit));
      const observed::CommitParts* match = nullptr;
      // A tie shorter than four characters is not looked up and ends as a commit not on the
      // branch.
      if (want.size() >= 4) {
        for (const observed::CommitParts& c : in.Commits) {
          const std::string sha = ToLower(c.SHA);
          // Either side may be the shorter: deadbeef and deadbeef1234567 both match DEADBEEF12. An
          // empty SHA is ruled out first because it is a prefix of everything.
          if (!sha.empty() && (HasPrefix(sha, want) || HasPrefix(want, sha))) {
            match = &c;
            break;
          }
        }
      }
      if (match != nullptr) {
        pp.state = "done";
        AddOnce(pp.commits, match->SHA);
        pp.line = "tied by launcher " + pp.commits.back() + " " + word(tick->At);
        pp.row = word(tick->At);
      } else {
        pp.state = "stated_not_seen";
        pp.line = "stated by launcher · commit not on branch " + word(tick->At);
        pp.row = "not seen " + word(tick->At);
      }
    } else if (tick != nullptr) {
      pp.by = tick->By;
      pp.at = tick->At;
      // The test may be as old as the tick or older: a pass at 14:59 or 15:00 marks a 15:00 tick
      // as seen, one at 15:01 does not.
      if (!IsZero(in.TestPassedAt) && in.TestPassedAt <= tick->At) {
        pp.state = "stated_seen";
        pp.line = "stated · seen " + word(tick->At);
        pp.row = word(tick->At);
      } else {
        pp.state = "stated_not_seen";
        pp.line = "stated · not seen " + word(tick->At);
        pp.row = "not seen " + word(tick->At);
      }
    } else if (!f.shas.empty()) {
      pp.state = "wip";
      pp.at = f.wip_at;
      pp.now = !in_hand.empty() && p.Key == in_hand;
      pp.line = "wip " + kesh::Join(pp.commits, " + ") + " " + word(f.wip_at);
      if (pp.now) pp.line = "in hand · " + pp.line;
      pp.row = word(f.wip_at);
    } else if (!in_hand.empty() && p.Key == in_hand) {
      pp.state = "in_hand";
      pp.at = in.InHandAt;
      pp.now = true;
      pp.line = "in hand";
      if (!IsZero(in.InHandAt)) {
        pp.line = "in hand " + word(in.InHandAt);
        pp.row = word(in.InHandAt);
      }
    }
    if (pp.hover.empty()) pp.hover = pp.line;

    const bool finished = pp.state == "done" || pp.state == "stated_seen";
    // A part stated but not seen counts as done here, though it ends the lead below.
    if (finished || pp.state == "stated_not_seen") ++out.done;
    if (pp.state == "stated_not_seen") ++not_seen;
    if (pp.now)
      ++holding;
    else if (pp.state == "wip")
      ++begun;
    else if (pp.state == "open")
      ++not_yet;
    // Once false this stays false, so lead counts finished parts from the start only: done, done,
    // open, done gives 2.
    leading = leading && finished && !pp.now;
    if (leading) ++lead;
    out.parts.push_back(std::move(pp));
  }

  out.label = Plural(out.total, "part");
  out.header = Header(in, out.done, out.total, not_seen, loose_count);
  out.counts.push_back({fmt::format("{} of {} done", out.done, out.total), false});
  auto chip = [&](int64_t n, std::string_view what, bool warn) {
    if (n > 0) out.counts.push_back({fmt::format("{} {}", n, what), warn});
  };
  chip(holding, "in hand", false);
  chip(begun, "begun", false);
  chip(not_yet, "not yet", false);
  chip(not_seen, "stated, not seen", true);

  if (!IsZero(in.DeclaredAt)) out.meta.push_back("declared " + word(in.DeclaredAt));
  if (!IsZero(in.ChangedAt)) out.meta.push_back("plan changed " + word(in.ChangedAt));
  if (in.Final)
    out.meta.push_back(IsZero(in.FinalAt) ? "final reading" : "final reading " + word(in.FinalAt));
  if (in.HandedBack) out.meta.push_back("handed back");

  // A fold needs at least two leading parts and something left after them: 15 parts with 3 leading
  // fold 3, while 15 finished out of 15 fold none.
  if (out.total > static_cast<int64_t>(kFoldAbove) && lead >= 2 && lead < out.total) out.fold = lead;
  return out;
}

wire::RunPlan NotRead(std::string by, Time declared_at, const Error& failure) {
  wire::RunPlan out;
  out.by = std::move(by);
  out.declared_at = declared_at;
  out.why = failure.text();
  return out;
}

}  // namespace kesh::runplan
