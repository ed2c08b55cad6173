/*
 * Takes the Kesh blocks back out of agent charter files, guided by the receipt that the stored
 * selection keeps per repository. UninstallOneRepo loads that selection, lets RemoveCharterBlocks
 * edit the files and shrink a copy in memory, then merges the one changed entry into the stored
 * selection. A charter stays in the receipt while its block is still in the file, so a later run
 * can try it again. Repositories are matched by canonical path, and TerminalCharterAsk supplies
 * the yes-or-no question when there is a terminal to ask on.
 */
#include "kesh/integrate_uninstall.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/strings.h"
#include "integrate/notes.h"
#include "kesh/repos_question.h"
#include "onboard/canonical.h"
#include "onboard/selection_file.h"

namespace kesh::cli {

namespace {

// Flushes on each call, because the prompt below ends without a newline and could otherwise sit in
// the buffer while getline waits.
void Put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// The plural is a bare "s": 1 gives "1 file", 0 gives "0 files", so `one` must be a regular noun.
std::string Counted(int n, std::string_view one) {
  return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s");
}

// `canon` must already be canonical, since only the stored path is converted here. The pointer
// leads into sel.written and is good only until that vector changes.
const onboard::WrittenRepo* EntryFor(const onboard::Selection& sel, const std::string& canon) {
  for (const onboard::WrittenRepo& w : sel.written)
    if (onboard::Canonical(w.path) == canon) return &w;
  return nullptr;
}

}  // namespace

std::string KeptPhrase(int icons, int charts, int restamped, int total) {
  std::vector<std::string> parts;
  if (icons > 0) parts.push_back(Counted(icons, "agent icon"));
  if (charts > 0) parts.push_back(Counted(charts, "flow chart"));
  if (restamped > 0) parts.push_back(Counted(restamped, "re-stamped flow chart"));
  // The kinds are named only when they account for the whole total. With 2 icons and 1 chart, a
  // total of 3 reads "2 agent icons and 1 flow chart", while a total of 4 reads "4 files", as one
  // file has a kind not counted here.
  if (!parts.empty() && icons + charts + restamped == total) return Join(parts, " and ");
  return Counted(total, "file");
}

integrate::CharterAsk TerminalCharterAsk() {
  if (!TerminalCanAsk(STDIN_FILENO)) return {};
  return [](const std::string& shown) {
    Put(stdout, shown);
    // Keeps the question on a line of its own when the shown text lacks a final newline; empty
    // text adds no blank line.
    if (!shown.empty() && !shown.ends_with('\n')) Put(stdout, "\n");
    Put(stdout, "  Remove this block anyway? [y/N] ");
    std::string line;
    // End of input counts as no, as does a bare Enter: removal needs an explicit "y" or "yes", in
    // upper or lower case.
    if (!std::getline(std::cin, line)) return false;
    const std::string a = ToLower(TrimSpace(line));
    return a == "y" || a == "yes";
  };
}

// An empty `only` means every repository in the receipt; otherwise it must be a canonical path.
// The result counts the files a block was removed from. `sel` changes in memory only, so saving it
// is up to the caller.
int RemoveCharterBlocks(onboard::Selection& sel, std::string_view only,
                        const integrate::CharterAsk& ask, std::FILE* out) {
  Put(out, only.empty() ? "Agent charters (only where the receipt says install wrote)\n"
                        : fmt::format("Agent charters in {}\n", only));
  int removed = 0, considered = 0;
  int icons = 0, charts = 0, restamped = 0;
  std::vector<std::string> kept;
  std::vector<onboard::WrittenRepo> receipt;
  for (const onboard::WrittenRepo& w : sel.written) {
    const std::string repo = onboard::Canonical(w.path);
    if (!only.empty() && repo != only) {
      // Entries outside the requested repository are carried over whole.
      receipt.push_back(w);
      continue;
    }
    // Collects the charters whose block is still there: failed, declined, edited or without an end
    // marker. If one of three is removed, one is missing and one is declined, only the declined
    // one stays.
    std::vector<std::string> stay;
    for (const std::string& rel : w.charters) {
      ++considered;
      const std::string full = path::IsAbs(rel) ? rel : path::Join(repo, rel);
      std::error_code ec;
      if (!std::filesystem::exists(full, ec)) {
        Put(out, fmt::format("  {}: the file is gone (nothing to remove)\n", rel));
        continue;
      }
      const integrate::CharterResult r = integrate::UninstallCharter(full, ask);
      if (r.err) {
        Put(out, fmt::format("  {}: FAILED: {}\n", full, r.err->text()));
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
        // Tested after `wrote` and `declined`, so this covers an edited block that was neither
        // removed nor turned down at the prompt.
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
    for (const onboard::WrittenFile& f : w.files) {
      // A file with some other `by` is still listed but raises no counter, which makes KeptPhrase
      // fall back to the plain total.
      kept.push_back(path::IsAbs(f.path) ? f.path : path::Join(repo, f.path));
      if (f.by == "install-icons") ++icons;
      else if (f.by == "install-charts") ++charts;
      else if (f.by == "install-restamp") ++restamped;
    }
    // With no charter left the repository loses its whole entry. Otherwise the entry is rebuilt
    // without `files`, so those are listed by this run and not by the next.
    if (!stay.empty())
      receipt.push_back({.path = w.path, .charters = stay, .contract = w.contract, .at = w.at});
  }
  // Replaced only after the loop, which still holds references into the old vector.
  sel.written = std::move(receipt);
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

// Returns 1 when the selection cannot be loaded or saved. What happened to each charter is only
// printed, and a repository without a receipt gives 0.
int UninstallOneRepo(const std::string& state_dir, const std::string& repo,
                     const integrate::CharterAsk& ask, std::FILE* out) {
  if (out == nullptr) out = stdout;
  Result<onboard::Selection> sel = onboard::LoadSelection(state_dir);
  if (!sel) {
    Put(stderr, fmt::format("kesh: {}\n", sel.error().text()));
    return 1;
  }
  const std::string canon = onboard::Canonical(repo);
  if (EntryFor(*sel, canon) == nullptr) {
    Put(out, fmt::format("Kesh has no receipt for {} — it wrote nothing there.\n", repo));
    return 0;
  }
  onboard::Selection reduced = *sel;
  RemoveCharterBlocks(reduced, canon, ask, out);
  // `left` points into `reduced`, so the entry is copied for the update below. No entry means that
  // no charter remains to be removed.
  const onboard::WrittenRepo* left = EntryFor(reduced, canon);
  const std::optional<onboard::WrittenRepo> entry =
      left ? std::optional<onboard::WrittenRepo>(*left) : std::nullopt;
  // Only this repository's entry changes: whatever another writer saved
  // meanwhile stays.
  Result<onboard::Selection> saved =
      onboard::UpdateSelection(state_dir, [&](onboard::Selection& now) -> Status {
        // Rebuilt from the selection handed to this callback, not from the one loaded earlier. The
        // entry is swapped in place or dropped; if it has vanished meanwhile, it is not added
        // back.
        std::vector<onboard::WrittenRepo> next;
        for (onboard::WrittenRepo& w : now.written) {
          if (onboard::Canonical(w.path) != canon) next.push_back(std::move(w));
          else if (entry) next.push_back(*entry);
        }
        now.written = std::move(next);
        return Ok();
      });
  // The charter files have already been edited here, so a failed save leaves the old receipt
  // naming blocks that are gone. Running again finds nothing to remove in them and drops them.
  if (!saved) {
    Put(stderr, fmt::format("kesh: {}\n", saved.error().text()));
    return 1;
  }
  Put(out, "\n");
  return 0;
}

}  // namespace kesh::cli
