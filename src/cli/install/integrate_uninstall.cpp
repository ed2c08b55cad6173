/*
 * Takes an install back out, either everything on the machine or the charter blocks of a single
 * repository. The full run goes through its sections in a fixed order and does not stop at a
 * failed one; failures gather in one exit code. Which files are unchanged since install is settled
 * before the first removal, because that decides between putting the original back and taking out
 * only Kesh's part. Both entry points share the charter removal, which shrinks a receipt in memory
 * and leaves saving it to the caller. Backups are swept last, when the files have their final
 * contents and it is known whether a step failed.
 */
#include "cli/install/integrate_uninstall.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "base/os/env.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "integrate/autostart.h"
#include "integrate/backup.h"
#include "integrate/guidance.h"
#include "integrate/hook_entries.h"
#include "integrate/mcp.h"
#include "integrate/memo.h"
#include "integrate/notes.h"
#include "integrate/record.h"
#include "integrate/targets.h"
#include "integrate/rulebook_steps.h"
#include "cli/install/repos_question.h"
#include "cli/install/roles_step.h"
#include "cli/install/rulebook_step.h"
#include "cli/common/termout.h"
#include "onboard/canonical.h"
#include "onboard/selection_file.h"
#include "platform/dirs.h"

namespace kesh::cli {

namespace {

// Adds a plain "s", so it suits only words with a regular plural: 1 gives "1 file", while 0 and 2
// give "0 files" and "2 files".
std::string Counted(int n, std::string_view one) {
  return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s");
}

// canon must already be canonical; only the stored path is converted here. The pointer leads into
// sel.written and is good only until that vector changes. Null means there is no entry.
const onboard::WrittenRepo* EntryFor(const onboard::Selection& sel, const std::string& canon) {
  for (const onboard::WrittenRepo& w : sel.written)
    if (onboard::Canonical(w.path) == canon) return &w;
  return nullptr;
}

// Whether anything is at path (a link that points nowhere counts).
bool fileThere(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Finishes one recorded file, found by its id, and returns 0 or 1 for the caller to OR into its
// code. A file in unchanged gets its original back whole; another keeps its present contents and
// only loses its record. No record under that id is no failure and prints nothing.
static int RestoreRecorded(const InstallOpts& opts, const std::vector<integrate::RecordedFile>& files,
                    const std::set<std::string>& unchanged, std::string_view id,
                    std::string_view heading) {
  auto f = std::find_if(files.begin(), files.end(),
                        [&](const integrate::RecordedFile& r) { return r.id == id; });
  if (f == files.end()) return 0;
  // The heading is printed along with a line, never ahead of time, so a file with nothing to
  // report leaves no empty section. With an empty heading the line stands under what the caller
  // printed last.
  auto section = [&](std::string_view line) {
    if (!heading.empty()) opts.Print(fmt::format("{}\n  {}\n", heading, f->path));
    opts.Print(line);
    if (!heading.empty()) opts.Print("\n");
  };
  if (unchanged.contains(f->id)) {
    if (Status st = integrate::RestoreOriginal(opts.stateDir, *f); !st) {
      section(fmt::format("  FAILED: {}\n", st.error().text()));
      return 1;
    }
    // A file install created is gone again once restored: "byte-for-byte"
    // would describe a file that is not there.
    if (!fileThere(f->path)) {
      section(heading.empty() ? fmt::format("  {} removed, as before install\n", f->path)
                              : "  the file removed, as before install\n");
    } else {
      section(heading.empty()
                  ? fmt::format("  {} is byte-for-byte what it was before install\n", f->path)
                  : "  the file is byte-for-byte what it was before install\n");
    }
    return 0;
  }
  // The file changed since install, so the original must not be written over it. True means the
  // file, made by install and empty by now, was removed; otherwise the record goes without a word.
  Result<bool> removed = integrate::ForgetRecord(opts.stateDir, *f, false);
  if (!removed) {
    section(fmt::format("  FAILED: {}\n", removed.error().text()));
    return 1;
  }
  if (*removed) section(fmt::format("  removed {}, which install made and is now empty\n", f->path));
  return 0;
}

// Without the install's record of a file (its state folder lost), one this
// uninstall took Kesh's part out of and left blank held nothing else: it
// goes too, so no empty file Kesh made stays behind.
// With a heading, the lines are a section of their own.
static int RemoveBlankUnrecorded(const InstallOpts& opts, const std::set<std::string>& recorded_paths,
                                 const std::string& path, std::string_view heading) {
  // Files with a record are RestoreRecorded's to settle, including those whose record it has just
  // dropped.
  if (recorded_paths.contains(path)) return 0;
  Result<std::optional<std::string>> bytes = integrate::ReadIfExists(path);
  // Blank means nothing but whitespace, so a file holding only newlines goes too. One that is
  // absent, unreadable or holds real text is left, and that counts as success.
  if (!bytes || !*bytes || !TrimSpace(**bytes).empty()) return 0;
  if (!heading.empty()) opts.Print(fmt::format("{}\n  {}\n", heading, path));
  const bool gone = ::unlink(path.c_str()) == 0;
  if (gone) opts.Print(fmt::format("  removed {}, which held nothing but Kesh's part\n", path));
  else opts.Print(fmt::format("  FAILED: {}\n", PathError("remove", path, errno).text()));
  if (!heading.empty()) opts.Print("\n");
  return gone ? 0 : 1;
}

// The kinds are named only if they account for every file. With 2 icons, 1 chart and a total of 3
// the phrase is "2 agent icons and 1 flow chart"; with a total of 4 one file is of another kind,
// and it becomes "4 files".
std::string KeptPhrase(int icons, int charts, int restamped, int total) {
  std::vector<std::string> parts;
  if (icons > 0) parts.push_back(Counted(icons, "agent icon"));
  if (charts > 0) parts.push_back(Counted(charts, "flow chart"));
  if (restamped > 0) parts.push_back(Counted(restamped, "re-stamped flow chart"));
  if (!parts.empty() && icons + charts + restamped == total) return Join(parts, " and ");
  return Counted(total, "file");
}

CharterAsker TerminalCharterAsk() {
  // The descriptor checked for whether it can ask is the same one the asker gets, so the check
  // holds for where the answers come from.
  const int in = CharterStdin()();
  return MakeCharterAsker(TerminalCanAsk(in), in, stdout, "Remove");
}

// Walks the receipt, removes the blocks it names and rebuilds sel.written from what had to stay.
// Nothing is saved here: until the caller stores sel, the receipt on disk still names charters
// already removed. An empty only means every repository; otherwise it must be canonical, as it is
// compared with canonical paths. failed may be null, and is set to true on an error but never
// reset, so the caller starts it at false. The result counts removed blocks.
int RemoveCharterBlocks(onboard::Selection& sel, std::string_view only,
                        const CharterAsker& ask, std::FILE* out, bool* failed) {
  Put(out, only.empty() ? "Agent charters (only where the receipt says install wrote)\n"
                        : fmt::format("Agent charters in {}\n", only));
  int removed = 0, considered = 0;
  int icons = 0, charts = 0, restamped = 0;
  std::vector<std::string> kept;
  // Built aside, because the loop is still reading sel.written.
  std::vector<onboard::WrittenRepo> receipt;
  for (const onboard::WrittenRepo& w : sel.written) {
    const std::string repo = onboard::Canonical(w.path);
    if (!only.empty() && repo != only) {
      // Entries of other repositories pass through untouched, with their files list.
      receipt.push_back(w);
      continue;
    }
    // The charters that still hold a block, or may. They stay in the receipt so a later uninstall
    // can find them again.
    std::vector<std::string> stay;
    for (const std::string& rel : w.charters) {
      ++considered;
      // A receipt may name a charter by absolute path or relative to its repository.
      const std::string full = path::IsAbs(rel) ? rel : path::Join(repo, rel);
      std::error_code ec;
      if (!std::filesystem::exists(full, ec)) {
        Put(out, fmt::format("  {}: the file is gone (nothing to remove)\n", rel));
        // Skipping the rest also keeps the charter out of stay, so a deleted file drops off the
        // receipt.
        continue;
      }
      // Without an asker an empty callback is passed, and a block edited by hand is then reported
      // below and left alone. The results are tested in order, error first. Only a removed block
      // and one already gone leave the receipt; failed, declined, edited and broken ones stay in
      // it.
      const integrate::CharterResult r = integrate::UninstallCharter(full, ask ? ask(full) : integrate::CharterAsk{});
      if (r.err) {
        Put(out, fmt::format("  {}: FAILED: {}\n", full, r.err->text()));
        if (failed != nullptr) *failed = true;
        stay.push_back(rel);
      } else if (r.wrote) {
        ++removed;
        Put(out, fmt::format("  removed the contract from {}\n  {}\n", full,
                             integrate::WrapNote(fmt::format(
                                 "(the file is in your working tree — `git checkout -- {}` would "
                                 "have done the same)",
                                 full))));
      } else if (r.declined) {
        Put(out, fmt::format("  {}: left as you edited it — nothing was removed\n", full));
        stay.push_back(rel);
      } else if (r.edited) {
        Put(out, "  " + integrate::WrapNote(fmt::format(
                            "{}: the Kesh block was edited by hand, so it was left alone — run "
                            "`kesh integrate uninstall` in a terminal to see the difference, or "
                            "remove it yourself.",
                            full)) + "\n");
        stay.push_back(rel);
      } else if (r.verdict == integrate::CharterVerdict::kCharterBroken) {
        Put(out, "  " + integrate::WrapNote(fmt::format(
                            "{}: the Kesh block has no end marker — it was edited by hand, so "
                            "nothing was changed. Remove the block yourself, or leave it as it is.",
                            full)) + "\n");
        stay.push_back(rel);
      } else {
        Put(out, fmt::format("  {}: the block is already gone\n", full));
      }
    }
    // Drawn files are only listed, never deleted. One with another tag raises no counter but still
    // counts in the total, which makes KeptPhrase fall back to plain "files".
    for (const onboard::WrittenFile& f : w.files) {
      kept.push_back(path::IsAbs(f.path) ? f.path : path::Join(repo, f.path));
      if (f.by == "install-icons") ++icons;
      else if (f.by == "install-charts") ++charts;
      else if (f.by == "install-restamp") ++restamped;
    }
    // An entry lives on only while a charter of it stays. The new entry leaves out the files list,
    // so drawn files are named in this run's output and then leave the receipt.
    if (!stay.empty())
      receipt.push_back({.path = w.path, .charters = stay, .contract = w.contract, .at = w.at});
  }
  // Only now is it fine to replace the vector, with the loop and its references into it finished.
  sel.written = std::move(receipt);
  // considered also counts charters whose file is gone, so this line appears only if the visited
  // entries named none at all.
  if (considered == 0) Put(out, "  the receipt names no charter — install wrote in no repository\n");
  if (!kept.empty()) {
    const int total = static_cast<int>(kept.size());
    Put(out, "  " + integrate::WrapNote(fmt::format(
                        "install {} {}, and they are NOT removed — they are your files, committed "
                        "or ready to commit. Delete any you do not want:",
                        restamped > 0 ? "drew or re-stamped" : "drew",
                        KeptPhrase(icons, charts, restamped, total))) + "\n");
    for (const std::string& k : kept) Put(out, "    " + k + "\n");
  }
  return removed;
}

// Takes out one repository's charter blocks and leaves the rest of the install alone. A repository
// without a receipt entry is a success with nothing to do; the result is 1 if the selection cannot
// be loaded or saved, or if a charter failed.
int UninstallOneRepo(const std::string& state_dir, const std::string& repo,
                     const CharterAsker& ask, std::FILE* out) {
  if (out == nullptr) out = stdout;
  Result<onboard::Selection> sel = onboard::LoadSelection(state_dir);
  if (!sel) {
    Put(stderr, fmt::format("kesh: {}\n", sel.error().text()));
    return 1;
  }
  // Receipt paths are compared in canonical form, so the repository may be given through a link or
  // a relative path.
  const std::string canon = onboard::Canonical(repo);
  if (EntryFor(*sel, canon) == nullptr) {
    Put(out, fmt::format("Kesh has no receipt for {} — it wrote nothing there.\n", repo));
    return 0;
  }
  // The removal shrinks the selection it is given, so it works on a copy, and only this
  // repository's outcome is carried over to the stored one.
  onboard::Selection reduced = *sel;
  bool charter_failed = false;
  RemoveCharterBlocks(reduced, canon, ask, out, &charter_failed);
  // Null when no charter had to stay. The entry is then copied out, so the update below holds a
  // value of its own and not a pointer into reduced.
  const onboard::WrittenRepo* left = EntryFor(reduced, canon);
  const std::optional<onboard::WrittenRepo> entry =
      left ? std::optional<onboard::WrittenRepo>(*left) : std::nullopt;
  // Only this repository's entry changes: whatever another writer saved
  // meanwhile stays.
  Result<onboard::Selection> saved =
      onboard::UpdateSelection(state_dir, [&](onboard::Selection& now) -> Status {
        std::vector<onboard::WrittenRepo> next;
        // now is the selection as the update sees it, perhaps newer than the one loaded above.
        // Other entries move over as they are; this one is replaced by what stayed, or left out if
        // nothing did.
        for (onboard::WrittenRepo& w : now.written) {
          if (onboard::Canonical(w.path) != canon) next.push_back(std::move(w));
          else if (entry) next.push_back(*entry);
        }
        now.written = std::move(next);
        return Ok();
      });
  // The update runs even after a failed charter, since the blocks that did go must leave the
  // receipt.
  if (!saved) {
    Put(stderr, fmt::format("kesh: {}\n", saved.error().text()));
    return 1;
  }
  Put(out, "\n");
  return charter_failed ? 1 : 0;
}

// The copies Kesh kept beside the runtimes' files before each write. One
// that holds what its file holds now is no use any more and goes; every
// other one is named with why it stays. After a failed step all stay: they
// may be what puts a file right.
static int SweepBackups(const InstallOpts& opts, const std::string& home, bool failed) {
  // The folders that may hold backups: those of the hook targets and that of the Codex settings,
  // which can be the same folder.
  std::vector<std::string> dirs;
  for (const integrate::Target& t : integrate::Targets(home))
    if (!t.path.empty()) dirs.push_back(path::Dir(t.path));
  if (const std::string codex = integrate::CodexMCPFile(); !codex.empty())
    dirs.push_back(path::Dir(codex));
  // unique drops only neighbours that are equal, so the sort has to come first. A folder listed
  // twice would have its backups handled twice.
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  std::vector<std::string> backups;
  for (const std::string& d : dirs)
    for (std::string& b : integrate::BackupsIn(d)) backups.push_back(std::move(b));
  opts.Print("Backups Kesh made of your files\n");
  if (backups.empty()) {
    opts.Print("  none\n\n");
    return 0;
  }
  int code = 0;
  for (const std::string& b : backups) {
    const std::string file = integrate::BackedUpFile(b);
    // Keeping them after a failed step is no failure of the sweep itself, so code stays as it is.
    if (failed) {
      opts.PrintWrapped(fmt::format("kept {}: a step above failed, and this copy of {} from "
                                    "before a Kesh write may be what puts it right",
                                    b, file));
      continue;
    }
    // Both files must exist and be readable, and their bytes must match, before the backup goes.
    // If the user's file was deleted, the backup may be the last copy, so it is kept and named.
    Result<std::optional<std::string>> held = integrate::ReadIfExists(b);
    Result<std::optional<std::string>> now = integrate::ReadIfExists(file);
    if (held && *held && now && *now && **held == **now) {
      if (::unlink(b.c_str()) == 0) {
        opts.Print(fmt::format("  removed {} (it held what {} holds now)\n", b, file));
      } else {
        opts.Print(fmt::format("  FAILED: {}\n", PathError("remove", b, errno).text()));
        code = 1;
      }
      continue;
    }
    opts.PrintWrapped(fmt::format(
        "kept {}: it holds {} as it was before a Kesh write, which is not what the file holds "
        "now; delete it once you have no use for it",
        b, file));
  }
  opts.Print("\n");
  return code;
}

// Runs the whole uninstall, section by section, with ask settling charter blocks edited by hand.
// No failure returns early, so one broken file does not keep the others from being cleaned; the
// result is 0 only if every step went well.
int IntegrateUninstallWith(const InstallOpts& opts, const CharterAsker& ask) {
  int failed = 0;
  auto fail = [&](std::string_view line) {
    opts.Print(line);
    failed = 1;
  };
  auto wrapped = [&](std::string_view s) { opts.Print("  " + integrate::WrapNote(s) + "\n"); };
  const std::string home = platform::HomeDir();

  // Decided before the runtimes' own removals rewrite the files.
  const std::vector<integrate::RecordedFile> recorded = integrate::RecordedFiles();
  const std::set<std::string> unchanged =
      integrate::UnchangedSinceInstall(opts.stateDir, recorded);
  // The files the state folder still holds a record of install for.
  std::set<std::string> with_record;
  // Collected up front because later steps drop records, after which a recorded file would look
  // like an unrecorded one to RemoveBlankUnrecorded. Either memo, the original or the installed
  // one, is enough.
  for (const integrate::RecordedFile& f : recorded)
    if (integrate::LoadMemo(opts.stateDir, f.id, integrate::kMemoOriginal) ||
        integrate::LoadMemo(opts.stateDir, f.id, integrate::kMemoInstalled))
      with_record.insert(f.path);

  opts.Print("Kesh tools (MCP)\n");
  // Resolved once and reused by the rulebook step, so both work on the same executables and the
  // same decision to skip.
  const InstallOpts::MCPChoices choices = opts.mcpRuntimes();
  if (choices.skipped) {
    wrapped("skipped: KESH_SKIP_RUNTIMES is set and this is not the machine's real home, so no "
            "runtime was resolved and no `claude mcp` or `codex mcp` command was run.");
  } else {
    for (const integrate::MCPResult& r : integrate::UninstallMCPs(choices.claude, choices.codex)) {
      if (r.err) fail(fmt::format("  {}: FAILED: {}\n", r.runtime, r.err->text()));
      else
        opts.Print(fmt::format("  {}: {}\n", r.runtime,
                               integrate::WrapNote(opts.AbsentOnceIn(choices.Of(r.runtime), r.detail))));
    }
  }
  opts.Print("\n");

  // The |= form runs the step whatever failed before it; a short-circuiting || would skip it.
  failed |= UninstallRulebookStep(opts, choices.claude, choices.codex, choices.skipped);
  bool roles_changed = false;
  failed |= UninstallRolesStep(opts, &roles_changed);
  // Only if the roles step changed something, so a settings file that was blank before this run is
  // not taken for one Kesh emptied.
  if (roles_changed) failed |= RemoveBlankUnrecorded(opts, with_record, integrate::CodexMCPFile(), "Codex settings");

  // Gets the set computed at the start, since the steps above may have rewritten some of these
  // files and a fresh comparison would call them changed.
  for (const integrate::HookResult& r : integrate::Uninstall(opts.stateDir, integrate::CurrentAccount(), &unchanged)) {
    opts.Print(fmt::format("{}\n  {}\n", r.target.label, r.target.path));
    if (r.err) {
      fail(fmt::format("  FAILED: {}\n", r.err->text()));
    } else if (!r.skipped.empty()) {
      opts.Print("  " + integrate::WrapNote(r.skipped) + "\n");
    } else {
      opts.Print(fmt::format("  removed {} hooks\n", r.removed.size()));
      // The order of the tests matters. A verbatim restore of a file that did not exist before
      // install leaves no file, so that has to be tested before the byte-for-byte line, which
      // would describe something that is not there.
      opts.Print(r.removed_file ? "  the file held nothing but Kesh's hooks, so it was removed\n"
                 : r.restore == "verbatim" && !fileThere(r.target.path)
                     ? "  the file removed, as before install\n"
                 : r.restore == "verbatim"
                     ? "  the file is byte-for-byte what it was before install\n"
                     : "  the file changed since install, so only Kesh's entries were removed\n");
      if (!r.backup.empty()) opts.Print(fmt::format("  backed up to {}\n", r.backup));
    }
    opts.Print("\n");
  }
  // Comes after the tool, role and hook steps, so none of them edits the settings again once the
  // original is back.
  failed |= RestoreRecorded(opts, recorded, unchanged, integrate::kCodexConfigID, "Codex settings");

  // A file the owner edited stays theirs, which is no failure; a failed
  // removal is printed and counts.
  opts.Print("Mission command (/kesh-mission)\n");
  // A runtime with no error, no reason for skipping and nothing removed prints no line.
  for (const integrate::CommandsResult& r : integrate::UninstallCommands(home)) {
    if (r.err) fail(fmt::format("  {}: FAILED: {}\n", r.runtime, r.err->text()));
    else if (!r.skipped.empty())
      opts.Print(fmt::format("  {}: {}\n", r.runtime, integrate::WrapNote(r.skipped)));
    else if (r.wrote) opts.Print(fmt::format("  {}: removed {}\n", r.runtime, r.path));
  }
  opts.Print("\n");

  opts.Print("Background daemon\n");
  // The option is enough by itself. The environment variable counts only away from the machine's
  // real home, so with it set to 1 in the real home the daemon is still removed.
  const bool skip_autostart =
      opts.skipAutostart || (!GetenvOr("KESH_SKIP_AUTOSTART", "").empty() &&
                             integrate::NotTheRealHome());
  if (skip_autostart) {
    wrapped("skipped: KESH_SKIP_AUTOSTART is set and this is not the machine's real home, so no "
            "systemd user unit was written and systemctl was not called.");
  } else {
    const integrate::AutostartResult r = integrate::UninstallAutostart(home);
    // The remarks come first and whatever the outcome, so they are there to read beside a failure.
    for (const std::string& said : r.said) wrapped(said);
    if (r.err) fail(fmt::format("  FAILED: {}\n", r.err->text()));
    else if (r.wrote) opts.Print(fmt::format("  removed {} and unloaded it\n", r.path));
    if (!r.err && !r.removed_entry.empty())
      opts.Print(fmt::format("  removed the XDG autostart entry {}\n", r.removed_entry));
    // Printed only if nothing else was said, so the section is never left without a line.
    if (!r.err && !r.wrote && r.removed_entry.empty() && r.said.empty())
      opts.Print("  no autostart entry found\n");
  }
  opts.Print("\n");

  // Loaded once for two sections: the charter removal shrinks it here, and the selection section
  // below saves or forgets the result. If it cannot be read, neither touches anything.
  Result<onboard::Selection> sel = onboard::LoadSelection(opts.stateDir);
  if (!sel) {
    fail(fmt::format("Agent charters\n  cannot read the receipt: {}\n  nothing was removed from "
                     "any repository.\n",
                     sel.error().text()));
  } else {
    bool charter_failed = false;
    // The empty name means every repository in the receipt.
    RemoveCharterBlocks(*sel, "", ask, opts.Out(), &charter_failed);
    if (charter_failed) failed = 1;
  }
  opts.Print("\n");

  opts.Print("Announce guidance\n");
  // Kept in a variable because the blank-file check further down needs to know which files this
  // run changed.
  const std::vector<integrate::GuidanceResult> guidance = integrate::UninstallGuidance(home);
  if (guidance.empty()) opts.Print("  no kesh guidance blocks found\n");
  for (const integrate::GuidanceResult& r : guidance) {
    if (r.err) fail(fmt::format("  FAILED: {}\n", r.err->text()));
    else if (!r.skipped.empty()) wrapped(r.skipped);
    else opts.Print(fmt::format("  removed the marked block from {}\n", r.path));
  }
  opts.Print("\n");

  // Follows the block removal, so for an unchanged file the recorded original has the last word
  // over what that removal left.
  failed |= RestoreRecorded(opts, recorded, unchanged, integrate::kClaudeGuidanceID, "");
  failed |= RestoreRecorded(opts, recorded, unchanged, integrate::kCodexGuidanceID, "");
  // Only files a block was just taken out of are candidates; a guidance file that was blank all
  // along is not Kesh's to delete.
  for (const integrate::GuidanceResult& r : guidance)
    if (r.wrote) failed |= RemoveBlankUnrecorded(opts, with_record, r.path, "");

  opts.Print("Repository selection\n");
  if (!sel) {
    opts.Print("  kept, because the charters it names could not be read\n");
  } else {
    // By now the list holds just the charters that stayed, so one name left is reason to keep the
    // receipt.
    const bool names_charters = std::any_of(sel->written.begin(), sel->written.end(),
                                            [](const onboard::WrittenRepo& w) {
                                              return !w.charters.empty();
                                            });
    if (names_charters) {
      const std::vector<onboard::WrittenRepo> receipt = sel->written;
      Result<onboard::Selection> saved =
          onboard::UpdateSelection(opts.stateDir, [&](onboard::Selection& now) -> Status {
            // Everything but the version and the receipt falls back to its default, which is how
            // the selection is forgotten while the charters stay on record.
            now = onboard::Selection{.version = now.version, .written = receipt};
            return Ok();
          });
      if (!saved) fail(fmt::format("  FAILED: {}\n", saved.error().text()));
      else
        opts.Print("  repository selection forgotten; the receipt keeps the charters whose Kesh "
                   "block was left, so uninstall can be run again for them\n");
    } else if (Status st = onboard::ForgetSelection(opts.stateDir); !st) {
      fail(fmt::format("  FAILED: {}\n", st.error().text()));
    } else {
      opts.Print("  repository selection forgotten\n");
    }
  }
  opts.Print("\n");
  // Has to be last. A file restored to its original now matches the backup taken before install,
  // so that backup can go, while before the restore it would have differed and been kept. The flag
  // passed on covers every step above.
  failed |= SweepBackups(opts, home, failed != 0);
  return failed;
}

}  // namespace kesh::cli
