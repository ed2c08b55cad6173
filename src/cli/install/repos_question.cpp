/*
 * Settles which repositories may be written to and records the outcome. StepZeroRepos gathers the
 * candidate rows and the stored selection, takes the choice from a flag or the terminal, and sorts
 * the rows into confirmed, declined and un-selected. One closure then applies that change twice:
 * to a copy in memory, for the printout and the dry run, and to the file while it is locked. Paths
 * are compared in canonical form throughout.
 */
#include "cli/install/repos_question.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/path.h"
#include "cli/common/termout.h"
#include "cli/install/repos_members.h"
#include "onboard/candidates.h"
#include "onboard/canonical.h"
#include "onboard/selection_file.h"
#include "platform/dirs.h"
#include "registry/model.h"
#include "registry/store.h"

namespace kesh::cli {

namespace {

// Uses the error_code overload, so a working folder that no longer exists gives an empty string
// instead of an exception.
std::string WorkingFolder() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  return ec ? "" : p.string();
}

// The words recorded for the listed rows and for the other paths.
struct Words {
  std::string listed;
  std::string other;
};

// Without via, a terminal answer gives "terminal" for listed rows and "added" for paths the owner
// typed in, while "flag" serves for both. A via replaces the source: "app" gives "app" and
// "app-added", and an unknown one is used for both. The listed word also becomes asked_by.
Words WordsFor(std::string_view source, std::string_view via) {
  if (via.empty()) return {std::string(source), source == "terminal" ? "added" : std::string(source)};
  if (via == "app") return {"app", "app-added"};
  if (via == "terminal") return {"terminal", "added"};
  return {std::string(via), std::string(via)};
}

}  // namespace


// The folder itself may be a symlink, since stat follows it. The lstat on .git accepts any kind of
// entry, so a linked worktree, where .git is a file, passes too.
bool IsGitCheckout(const std::string& p) {
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::lstat(path::Join(p, ".git").c_str(), &st) == 0;
}

// Returns a reference to one function-local static, so assigning to it replaces the prompt for the
// whole process until it is put back. The tests swap in their own answer this way.
AskReposFn& AskRepos() {
  static AskReposFn fn = [](const std::vector<onboard::Candidate>& all, const onboard::Ticks& t,
                            const std::string& home, Time now, int in, std::FILE* out) {
    return onboard::PromptRepos(all, t, home, now, in, out);
  };
  return fn;
}

// A selection can hold seen repositories without any answer, so the date and asked_by decide, not
// whether the lists are empty. Names are the last path components, sorted, as in "1 selected
// (app), 0 declined".
std::string ReposStandingLine(const onboard::Selection& s) {
  if (IsZero(s.asked_at) || s.asked_by == onboard::kNotAsked) {
    return "Kesh will read and write nowhere until it is answered — run again from a terminal, or "
           "with --repos <path,…>";
  }
  std::vector<std::string> names;
  for (const onboard::Confirmed& c : s.selected) names.push_back(path::Base(c.path));
  std::ranges::sort(names);
  std::string list;
  if (!names.empty()) list = " (" + Join(std::span<const std::string>(names), ", ") + ")";
  const Civil c = ToCivil(s.asked_at);
  return fmt::format("your earlier answer stands: {} selected{}, {} declined, asked {:04}-{:02}-{:02} by {}",
                     s.selected.size(), list, s.declined.size(), c.year, c.month, c.day,
                     s.asked_by);
}

ReposStep StepZeroRepos(const InstallOpts& opts) {
  std::FILE* out = opts.out != nullptr ? opts.out : stdout;
  auto print = [out](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  };
  const Time now = IsZero(opts.now) ? Now() : opts.now;
  const int in = opts.in != nullptr ? ::fileno(opts.in) : 0;
  ReposStep result;

  std::shared_ptr<const registry::State> state =
      opts.dryRun ? registry::Registry::ReadSnapshotOf(opts.stateDir)
                  : registry::Registry::SnapshotOf(opts.stateDir);
  const std::string cwd = WorkingFolder();
  const std::string home = platform::HomeDir();
  std::vector<onboard::Candidate> all = onboard::Candidates(state.get(), cwd, now);
  std::vector<onboard::Candidate> offered = onboard::Offered(all);

  Result<onboard::Selection> loaded = onboard::LoadSelection(opts.stateDir);
  // Stops before asking or writing, so a file that cannot be read is not replaced by a fresh
  // answer.
  if (!loaded) {
    Put(stderr, "kesh: " + loaded.error().text() + "\n");
    result.code = 1;
    return result;
  }
  std::set<std::string> listed;
  for (const onboard::Candidate& c : offered) listed.insert(onboard::Canonical(c.Path));
  // A workspace member not chosen is only un-selected, never declined: its
  // workspace may still invite it. So is every row when the workspaces file
  // does not read.
  const auto [members, members_known] = workspaceMembersAmong(opts.stateDir, offered);

  // True when this run gives an answer to record. The flags are tried in order, noRepos first, and
  // each wins over the terminal. With noRepos nothing is chosen, so every offered row ends up
  // declined or un-selected below.
  bool counts = true;
  std::string source = "flag";
  std::vector<std::string> chosen;
  std::vector<onboard::Candidate> rows = offered;
  bool shown = false;
  if (opts.noRepos) {
  } else if (opts.allRepos) {
    for (const onboard::Candidate& c : offered) chosen.push_back(c.Path);
  } else if (opts.reposSet) {
    // One bad path rejects the whole list: the return comes before anything is saved.
    for (const std::string& p : opts.repos) {
      const std::string c = onboard::Canonical(p);
      if (!IsGitCheckout(c)) {
        Put(stderr, "kesh integrate install: " + p + " is not a git checkout on disk — nothing was selected\n");
        result.code = 2;
        return result;
      }
      chosen.push_back(c);
    }
  } else if (TerminalCanAskFn()(in)) {
    onboard::Ticks ticks = preTickMembers(offered, onboard::PreTick(offered, *loaded), members, *loaded);
    onboard::Answer a = AskRepos()(all, ticks, home, now, in, out);
    if (!a.answered) {
      print("install stopped; nothing was written.\n");
      result.code = 2;
      return result;
    }
    shown = true;
    source = "terminal";
    // The owner can add checkouts in the list, so the answer's own rows replace the offered ones,
    // and its ticks index those rows.
    rows = a.rows;
    for (size_t i = 0; i < a.rows.size(); ++i)
      if (i < a.ticks.size() && a.ticks[i]) chosen.push_back(a.rows[i].Path);
  } else {
    counts = false;
  }
  // A via makes the run count as an answer by itself.
  if (!opts.via.empty()) counts = true;
  const Words words = WordsFor(source, opts.via);

  std::vector<std::string> chosen_listed, chosen_other;
  std::set<std::string> chosen_canon;
  // Splits the choice by whether the path was offered, because each group is recorded with its own
  // word. With only app offered, --repos fresh puts fresh in chosen_other.
  for (const std::string& p : chosen) {
    const std::string c = onboard::Canonical(p);
    chosen_canon.insert(c);
    (listed.contains(c) ? chosen_listed : chosen_other).push_back(p);
  }
  std::vector<std::string> declined, unselect;
  if (counts) {
    for (const onboard::Candidate& r : rows) {
      if (chosen_canon.contains(onboard::Canonical(r.Path))) continue;
      const bool member = members.contains(onboard::Canonical(r.Path));
      (members_known && !member ? declined : unselect).push_back(r.Path);
    }
    // The caller's own lists replace the ones just worked out. Chosen paths are dropped from them,
    // so no path is both confirmed and declined in one change.
    if (opts.declineNone) {
      auto without_chosen = [&](const std::vector<std::string>& in_list) {
        std::vector<std::string> out_list;
        for (const std::string& p : in_list)
          if (!chosen_canon.contains(onboard::Canonical(p))) out_list.push_back(p);
        return out_list;
      };
      declined = without_chosen(opts.decline);
      unselect = without_chosen(opts.unselect);
    }
  }
  // The answer as one change, applied to the file as loaded now and again
  // under the lock to the file as it stands then.
  size_t newly_seen = 0;
  // Runs twice, so it relies only on values fixed above, including one now. Without an answer it
  // just notes the candidates as seen.
  auto apply = [&](onboard::Selection& s) {
    if (counts) {
      s.Confirm(chosen_listed, words.listed, now);
      s.Confirm(chosen_other, words.other, now);
      s.Decline(declined, now);
      s.Unselect(unselect, now);
      s.asked_at = kesh::Truncate(now, kSecond);
      s.asked_by = words.listed;
    }
    return s.NoteSeen(all, now).size();
  };
  // Works on a copy because the ticks and the standing line below still need the earlier answer
  // from loaded.
  onboard::Selection sel = *loaded;
  newly_seen = apply(sel);

  if (!shown) {
    std::vector<onboard::Candidate> print_all = all;
    std::set<std::string> extra;
    for (const std::string& p : chosen) {
      const std::string c = onboard::Canonical(p);
      // Skips paths that already have a row, and repeats: --repos fresh fresh adds one row.
      if (listed.contains(c) || !extra.insert(c).second) continue;
      print_all.push_back(onboard::CandidateFor(p));
    }
    onboard::Ticks ticks;
    // One tick per offered row of print_all, in that order, so added rows get theirs too.
    for (const onboard::Candidate& r : onboard::Offered(print_all)) {
      ticks.push_back(counts ? chosen_canon.contains(onboard::Canonical(r.Path))
                             : loaded->IsWritable(r.Path));
    }
    // These ticks are the answer (given now or before), not the preselection:
    // the sentence over them says so.
    const std::string ticked = onboard::TickedSentence(onboard::Offered(print_all), ticks, true);
    for (const std::string& line : onboard::RenderList(print_all, ticks, -1, nullptr, home, now, ticked))
      print(line + "\n");
  }
  if (!counts) {
    print("the repository question was not asked: no terminal, and no --repos, --all-repos or "
          "--no-repos\n");
    print("  " + ReposStandingLine(*loaded) + "\n");
  }
  print("\n");

  const std::string file = path::Join(opts.stateDir, "repos.json");
  // An unasked run that saw nothing new leaves the file alone, keeping its bytes and modification
  // time.
  if (counts || newly_seen > 0) {
    if (opts.dryRun) {
      print(fmt::format("  would write {} ({} selected, {} declined)\n\n", file,
                        sel.selected.size(), sel.declined.size()));
    } else {
      Result<onboard::Selection> saved = onboard::UpdateSelection(
          opts.stateDir, [&](onboard::Selection& s) -> Status {
            apply(s);
            return Ok();
          });
      if (!saved) {
        Put(stderr, "kesh: could not record which repositories you selected: " + saved.error().text() + "\n");
        result.code = 1;
        return result;
      }
      // Takes the saved state over the in-memory copy, since it also holds what another process
      // recorded while the owner was answering.
      sel = std::move(*saved);
    }
  } else if (opts.dryRun) {
    print(fmt::format("  would leave {} as it is\n\n", file));
  }
  result.selection = std::move(sel);
  // The early returns above leave this false and the selection empty, so a caller has to check
  // code first.
  result.unanswered = !counts;
  return result;
}

}  // namespace kesh::cli
