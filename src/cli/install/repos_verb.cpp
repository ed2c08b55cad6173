/*
 * Runs `kesh repos`, which shows or changes the record of where Kesh may write. RunRepos checks
 * the words typed, loads the config and hands its state directory to the listing, the adding or
 * the removing, whose return value becomes the exit code. Those three meet in the
 * onboard::Selection loaded from that directory: listing only reads it, while adding and removing
 * change a copy in memory and then save it. Adding also writes charters, and it records each write
 * in the same Selection before the save, so consent and the list of written files are stored
 * together.
 */
#include "cli/install/repos_verb.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "base/json.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "config/config.h"
#include "integrate/charters.h"
#include "integrate/notes.h"
#include "cli/install/install_finish.h"
#include "cli/install/repos_members.h"
#include "cli/install/repos_question.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "onboard/candidates.h"
#include "onboard/canonical.h"
#include "onboard/repo_list.h"
#include "onboard/selection_file.h"
#include "onboard/typed_paths.h"
#include "platform/dirs.h"
#include "registry/store.h"
#include "repos/checkout_resolver.h"
#include "workspaces/store.h"

namespace kesh::cli {

namespace {

// One offered repository in the JSON. `preselected` is copied from the candidate, while `selected`
// is the final tick after recorded answers and workspace membership have been applied, so the two
// can differ.
struct ReposReposRowJSON {
  std::string path, display;
  int64_t declared = 0, sessions = 0, charters = 0;
  Time last_activity{};
  bool preselected = false, selected = false;
};
KESH_JSON_RECORD(ReposReposRowJSON, KESH_F(path, "path"), KESH_F(display, "display"), KESH_F(declared, "declared"),
                 KESH_F(sessions, "sessions"), KESH_F(charters, "charters"),
                 KESH_F(last_activity, "last_activity", json::kTimeNano), KESH_F(preselected, "preselected"),
                 KESH_F(selected, "selected"));

struct ReposExcludedJSON {
  std::string reason;
  int64_t sessions = 0, paths = 0;
};
KESH_JSON_RECORD(ReposExcludedJSON, KESH_F(reason, "reason"), KESH_F(sessions, "sessions"), KESH_F(paths, "paths"));

// The two optionals keep their keys when unset: an unanswered question gives `"asked_at": null`,
// and `candidates` has no kOmitEmpty either. The fields marked kOmitEmpty drop out of the document
// when there is nothing to tell, so a reader has to accept their absence.
struct ReposReposJSON {
  std::optional<Time> asked_at;
  std::string asked_by;
  std::optional<std::vector<ReposReposRowJSON>> candidates;
  std::vector<ReposExcludedJSON> excluded;
  std::vector<onboard::SeenRepo> seen_since_install;
  std::vector<onboard::WrittenRepo> written;
};
KESH_JSON_RECORD(ReposReposJSON, KESH_F(asked_at, "asked_at", json::kTimeNano),
                 KESH_F(asked_by, "asked_by", json::kOmitEmpty), KESH_F(candidates, "candidates"),
                 KESH_F(excluded, "excluded", json::kOmitEmpty),
                 KESH_F(seen_since_install, "seen_since_install", json::kOmitEmpty),
                 KESH_F(written, "written", json::kOmitEmpty));

// The error_code overload keeps a deleted or unreadable working directory from throwing; the
// caller then gets an empty string and the list is still made.
std::string reposWorkingFolder() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  return ec ? "" : p.string();
}

std::string reposHelpText() {
  return "kesh repos — the repositories Kesh may write in\n"
         "\n"
         "  kesh repos               the list with its ticks, exactly as install shows it,\n"
         "                           plus what was seen since and what Kesh wrote\n"
         "  kesh repos --json        the same, as JSON\n"
         "  kesh repos add <path>    invite Kesh into that checkout: it writes the contract\n"
         "                           block into its charters now, and commits nothing\n"
         "  kesh repos remove <path> withdraw the invitation; nothing in the repository is\n"
         "                           touched\n"
         "\n"
         "A path typed here is recorded as named, by \"repos add\", not proposed. The list\n"
         "gates writing only: everything observed (sessions, spend, health) covers every\n"
         "repository seen, ticked or not.\n";
}

// Returns the exit code as well as printing, so a caller can leave with `return reposFailed(...)`.
// Its 1 means the work failed; the 2 used elsewhere means what was typed could not be used.
int reposFailed(std::FILE* err, const Error& e) {
  Put(err, "kesh: " + e.text() + "\n");
  return 1;
}

}  // namespace

// Builds one set of rows and ticks and then prints it as JSON or as text, so both forms agree on
// what is ticked. Nothing is saved here.
int reposList(const std::string& state_dir, bool as_json, std::FILE* out, std::FILE* err) {
  const Time now = Now();
  const std::string home = platform::HomeDir();
  std::shared_ptr<const registry::State> state = registry::Registry::ReadSnapshotOf(state_dir);
  std::vector<onboard::Candidate> all = onboard::Candidates(state.get(), reposWorkingFolder(), now);
  Result<onboard::Selection> sel = onboard::LoadSelection(state_dir);
  if (!sel) return reposFailed(err, sel.error());
  // A repository Kesh may write in is listed whether or not a session ran
  // there: `repos add` of a fresh checkout is shown as it was recorded.
  for (const std::string& p : sel->Writable()) {
    // Both sides are made canonical before they are compared, so two spellings of one checkout do
    // not give two rows.
    const std::string path = onboard::Canonical(p);
    const bool listed = std::any_of(all.begin(), all.end(),
                                    [&](const onboard::Candidate& c) { return onboard::Canonical(c.Path) == path; });
    if (!listed) all.push_back(onboard::CandidateFor(p));
  }
  // `offered` must be taken after the writable paths were appended to `all`. From here on ticks go
  // by position: ticks[i] belongs to offered[i], not to all[i].
  const std::vector<onboard::Candidate> offered = onboard::Offered(all);
  const bool answered = sel->Asked();
  // Answered, a tick is where Kesh may write; before, the ticks install
  // would open with: what was selected or removed, else the preselection.
  onboard::Ticks ticks;
  if (answered) {
    for (const onboard::Candidate& c : offered) ticks.push_back(sel->IsWritable(c.Path));
  } else {
    ticks = onboard::PreTick(offered, *sel);
  }
  // Membership is applied whether or not the question was answered. When the workspaces could not
  // be loaded, the ticks stay as computed above.
  const auto [members, loaded] = workspaceMembersAmong(state_dir, offered);
  if (loaded) ticks = preTickMembers(offered, std::move(ticks), members, *sel);

  if (as_json) {
    ReposReposJSON doc;
    if (answered) doc.asked_at = sel->asked_at;
    doc.asked_by = sel->asked_by;
    // With no repository to offer, the optional stays unset instead of holding an empty list.
    if (!offered.empty()) {
      doc.candidates.emplace();
      for (size_t i = 0; i < offered.size(); ++i) {
        const onboard::Candidate& c = offered[i];
        // The bounds check makes a row without a matching tick read as not selected.
        doc.candidates->push_back({c.Path, onboard::DisplayPath(c.Path, home), c.Declared, c.Sessions, c.Charters,
                                   c.LastActivity, c.Preselected, i < ticks.size() && ticks[i]});
      }
    }
    // The sums run over `all`, since `offered` is what remains for ticking. Two paths with the
    // same reason and 3 and 1 sessions become one entry with sessions 4 and paths 2; a reason no
    // path has is left out.
    for (std::string_view reason : onboard::ExcludedOrder()) {
      ReposExcludedJSON e{std::string(reason), 0, 0};
      for (const onboard::Candidate& c : all) {
        if (c.Excluded != reason) continue;
        e.sessions += c.Sessions;
        ++e.paths;
      }
      if (e.paths > 0) doc.excluded.push_back(std::move(e));
    }
    doc.seen_since_install = sel->seen;
    doc.written = sel->written;
    Result<std::string> text = json::Encode(doc, json::Options::Indented("", "  "));
    if (!text) return reposFailed(err, text.error());
    Put(out, *text + "\n");
    return 0;
  }

  std::string b;
  for (const std::string& line :
       onboard::RenderList(all, ticks, -1, nullptr, home, now, onboard::TickedSentence(offered, ticks, answered)))
    b += line + "\n";
  if (!answered) {
    b += "\nNobody has answered yet — these are the ticks install would open with.\n"
         "`kesh integrate install` asks; `kesh repos add <path>` answers one at a time.\n";
  }
  if (!sel->seen.empty()) {
    const size_t n = sel->seen.size();
    // The noun and the verb both follow the count: 1 gives "1 repository ... none is written in",
    // 3 gives "3 repositories ... none are written in".
    b += fmt::format("\n{} {} seen since install · none {} written in\n", n, n == 1 ? "repository" : "repositories",
                     n == 1 ? "is" : "are");
    for (const onboard::SeenRepo& s : sel->seen) {
      b += fmt::format("  {}   first seen {}\n", onboard::DisplayPath(s.path, home), onboard::LastWords(s.first_seen, now));
    }
  }
  if (!sel->written.empty()) {
    b += "\nWhat Kesh wrote, and where uninstall would remove it from:\n";
    for (const onboard::WrittenRepo& w : sel->written) {
      b += fmt::format("  {}   contract {}, {}\n", onboard::DisplayPath(w.path, home), w.contract,
                       onboard::LastWords(w.at, now));
      for (const std::string& c : w.charters) b += fmt::format("    {}\n", c);
    }
  }
  Put(out, b);
  return 0;
}

// Order matters here: the path is checked before any state is loaded, consent is recorded before a
// charter is written, and the save comes last. Returns 2 for a path that is no checkout, 1 when
// the state or a charter fails, otherwise 0.
int reposAdd(const std::string& state_dir, const std::string& typed, std::FILE* out, std::FILE* err) {
  // The path may point inside a checkout: `~/app/src` becomes `~/app`, and that root is what gets
  // recorded.
  const std::string repo = onboard::Canonical(typed);
  if (!IsGitCheckout(repo)) {
    Put(err, fmt::format("kesh repos add: {} is not a git checkout on disk\n", typed));
    return 2;
  }
  const Time now = Now();
  const std::string home = platform::HomeDir();
  Result<onboard::Selection> loaded = onboard::LoadSelection(state_dir);
  if (!loaded) return reposFailed(err, loaded.error());
  onboard::Selection sel = std::move(*loaded);
  // Has to come before the charter loop, because the first hook below asks this same `sel` whether
  // a path may be written.
  sel.Confirm({repo}, "repos add", now);
  Put(out, fmt::format("Kesh may now write in {}.\n", onboard::DisplayPath(repo, home)));
  const std::vector<std::string> charters = integrate::FindCharters({repo});
  // Consent counts even when there is nothing to write yet, so the selection is saved on this way
  // out too.
  if (charters.empty()) {
    Put(out, "  no agent charters there yet — nothing was written.\n");
    if (Status st = onboard::SaveSelection(state_dir, sel); !st) return reposFailed(err, st.error());
    return 0;
  }
  // Maps the checkout to the agent names whose charters changed. The second hook fills it and
  // UncommittedSentence reads it after the loop; a set keeps the names sorted and free of repeats.
  std::map<std::string, std::set<std::string>> changed;
  bool charter_failed = false;
  {
    // Set for these writes only; the hooks are cleared on every way out.
    integrate::ScopedCharterHooks hooks(integrate::CharterHooks{
        [&sel](const std::string& p) { return onboard::MustBeWritable(p, sel); },
        [&](const std::string& p, const std::string& version) {
          // Goes into the Selection in memory only; the save at the end makes it lasting. Both
          // hooks hold references to locals of this function, so they must not outlive it.
          sel.NoteWritten(repo, p, version, now);
          std::string agent = path::Base(p);
          // Cuts the three characters of ".md": "builder.md" becomes "builder". Another ending
          // stays as it is.
          if (agent.ends_with(".md")) agent.resize(agent.size() - 3);
          changed[repo].insert(agent);
        }});
    for (const std::string& c : charters) {
      const integrate::CharterResult r = integrate::InstallCharter(c, {});
      const auto [line, bad] = CharterLine(r);
      Put(out, line + "\n");
      // A failure is remembered but does not end the loop, so the remaining charters still get
      // their turn.
      charter_failed = charter_failed || bad;
    }
  }
  if (const std::string sentence = UncommittedSentence(changed); !sentence.empty()) {
    Put(out, "  " + integrate::WrapNote(sentence) + "\n");
  }
  // Saved even if a charter failed, since the others may already be changed on disk and their
  // records must not be lost. The failure shows only in the exit code.
  if (Status st = onboard::SaveSelection(state_dir, sel); !st) return reposFailed(err, st.error());
  return charter_failed ? 1 : 0;
}

// Changes the recorded consent and nothing in the checkout. A repository that is writable on
// record can be removed even if its folder is gone from disk, because the checkout test matters
// only for paths that are not writable.
int reposRemove(const std::string& state_dir, const std::string& typed, std::FILE* out, std::FILE* err) {
  const std::string repo = onboard::Canonical(typed);
  const Time now = Now();
  const std::string home = platform::HomeDir();
  Result<onboard::Selection> loaded = onboard::LoadSelection(state_dir);
  if (!loaded) return reposFailed(err, loaded.error());
  onboard::Selection sel = std::move(*loaded);
  const std::string display = onboard::DisplayPath(repo, home);
  // A path Kesh may not write in and that holds no checkout names nothing
  // to stop: saying it stopped would be success for nothing.
  if (!sel.IsWritable(repo) && !IsGitCheckout(repo)) {
    Put(err, fmt::format("kesh repos remove: {} is not a repository Kesh may write in, nor a git checkout on disk, "
                         "so there is nothing to remove.\n",
                         display));
    return 1;
  }
  // A checkout Kesh was never let write in has nothing to stop: it is
  // refused as such, and a second remove after the first the same way.
  if (!sel.IsWritable(repo)) {
    Put(err, fmt::format("kesh repos remove: Kesh does not write in {}{}, so there is nothing to remove.\n",
                         display, sel.IsDeclined(repo) ? " (it was removed before)" : " (it was never selected)"));
    return 1;
  }
  sel.Decline({repo}, now);
  // The success text is built after this, so a failed save never claims that writing has stopped.
  if (Status st = onboard::SaveSelection(state_dir, sel); !st) return reposFailed(err, st.error());
  std::string b = fmt::format("Kesh will no longer write in {}.\n", display);
  // Relies on the record of past writes, not on reading the charters again. Without such a record
  // the sentence about the remaining block is left out.
  if (const onboard::WrittenRepo* w = sel.WrittenIn(repo); w != nullptr && !w->charters.empty()) {
    // The date is worded in local time, with the offset that held when the block was written.
    // Months count from 1, so March, 3, reads kMonths[2].
    const Civil c = ToCivil(w->at, LocalOffset(w->at));
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    b += fmt::format("The contract block it wrote on {} {} is still in {} {}; `kesh integrate uninstall --repo {}` "
                     "removes it.\n",
                     kMonths[c.month - 1], c.day, w->charters.size(),
                     w->charters.size() == 1 ? "charter" : "charters", display);
  }
  Put(out, b);
  return 0;
}

// Help and usage errors are settled before the config is loaded, so they work without any state.
// No word at all means the plain list.
int RunRepos(const std::vector<std::string>& args) {
  const std::string word = args.empty() ? std::string() : args[0];
  if (word == "-h" || word == "help" || word == "--help") {
    Put(stdout, reposHelpText());
    return 0;
  }
  bool as_json = false;
  // IsJsonFlag also sets `as_json` when it matches, so this condition does the parsing as well as
  // the check.
  if (!word.empty() && !IsJsonFlag(word, &as_json) && word != "add" && word != "remove" && word != "rm") {
    Put(stderr, fmt::format("kesh repos: unknown subcommand {}\n\n{}", Quote(word), reposHelpText()));
    return 2;
  }
  if ((word == "add" || word == "remove" || word == "rm") && args.size() < 2) {
    Put(stderr, word == "add" ? "kesh repos add: needs a path\n" : "kesh repos remove: needs a path\n");
    return 2;
  }
  // Placed after the usage checks and before config::Load: stopping here still reports bad
  // arguments but reads and writes no state.
  if (StopAfterParse()) return 0;
  const config::Config cfg = config::Load();
  if (word == "add") return reposAdd(cfg.StateDir, args[1], stdout, stderr);
  if (word == "remove" || word == "rm") return reposRemove(cfg.StateDir, args[1], stdout, stderr);
  return reposList(cfg.StateDir, as_json, stdout, stderr);
}

}  // namespace kesh::cli
