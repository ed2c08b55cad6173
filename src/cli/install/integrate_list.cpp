/*
 * Builds one listing in two forms: paragraphs of text and a single JSON document. Both take the
 * hook targets from integrate::List(), then go through the rulebook, roles and charters in that
 * order. The text form prints each paragraph straight to the caller's output. The JSON form copies
 * the hook fields into records, but runs the very same paragraph printers for the other three and
 * captures what they write, so a change of wording there shows up in both.
 */
#include "cli/install/integrate_list.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/json_record.h"
#include "base/strings.h"

#include "integrate/notes.h"
#include "cli/install/roles_step.h"
#include "cli/install/rulebook_step.h"
#include "cli/common/verb_flags.h"
#include "onboard/older_charters.h"
#include "onboard/selection_file.h"

namespace kesh::cli {

// The checks run from the most basic state upward, and each early return adds its own closing
// blank line. The entry lines at the end are reached only for a runtime that is here and whose
// settings file was found and understood.
std::string HookTargetParagraph(const integrate::HookStatus& s) {
  std::string out = fmt::format("{}\n  {}\n", s.target.label, s.target.path);
  if (!s.present) {
    out += fmt::format("  not installed on this machine ({} does not exist)\n\n", s.target.dir);
    return out;
  }
  if (s.file_found && s.err) {
    out += fmt::format("  unreadable: {}\n\n", s.err->text());
    return out;
  }
  if (!s.file_found) {
    out += "  no settings file yet — `kesh integrate install` will create one\n\n";
    return out;
  }
  if (s.ours.empty()) {
    out += "  kesh: not installed\n";
  } else {
    // count_if gives a signed number, so the size is cast to a signed type before the subtraction
    // below. Eight entries with one guard read "8 hooks (7 + 1 guard hooks)"; with no guard the
    // bracket is left out.
    const auto guards =
        std::count_if(s.ours.begin(), s.ours.end(), [](const integrate::Entry& e) { return e.guard; });
    std::vector<std::string> events;
    // Events keep the order of the entries and are not made unique: a guard and a plain hook on
    // Stop give "Stop, Stop".
    for (const integrate::Entry& e : s.ours) events.push_back(e.event);
    std::string split;
    if (guards > 0)
      split = fmt::format(" ({} + {} guard hooks)", static_cast<long>(s.ours.size()) - guards, guards);
    out += fmt::format("  kesh: {} hooks{} — {}\n", s.ours.size(), split, fmt::join(events, ", "));
    if (std::vector<std::string> missing = s.Missing(); !missing.empty())
      out += fmt::format("  incomplete: {} missing\n", fmt::join(missing, ", "));
    // One command stands for all of them, a plain hook's if there is one. With guards alone the
    // first entry is shown; front() is valid because this branch has at least one entry.
    auto plain = std::find_if(s.ours.begin(), s.ours.end(),
                              [](const integrate::Entry& e) { return !e.guard; });
    out += fmt::format("  {}\n", plain != s.ours.end() ? plain->command : s.ours.front().command);
  }
  out += fmt::format("  other tools' hooks here: {} (untouched)\n", s.foreign);
  if (!s.target.note.empty() && !s.ours.empty())
    out += fmt::format("  NOTE: {}\n", integrate::WrapNote(s.target.note));
  return out + "\n";
}

void ListCharterNotice(const InstallOpts& opts) {
  Result<onboard::Selection> sel = onboard::LoadSelection(opts.stateDir);
  if (!sel) {
    opts.Print(fmt::format("Agent charters\n  could not read Kesh's receipt: {}\n\n",
                           sel.error().text()));
    return;
  }
  // The count may be read only after the failed load has returned above. Zero prints nothing at
  // all, not even the heading.
  const int n = onboard::OlderCharters(*sel);
  if (n == 0) return;
  const std::string sentence =
      n == 1 ? "1 charter still carries an older Kesh block — run `kesh integrate install` in a "
               "terminal to bring it up to date"
             : fmt::format("{} charters still carry an older Kesh block — run `kesh integrate "
                           "install` in a terminal to bring them up to date",
                           n);
  opts.Print(fmt::format("Agent charters\n  {}\n\n", integrate::WrapNote(sentence)));
}

namespace {

struct ListedEntry {
  std::string event, command;
  bool guard = false;
};
KESH_JSON_RECORD(ListedEntry, KESH_F(event, "event"), KESH_F(command, "command"),
                 KESH_F(guard, "guard", json::kOmitEmpty));

// One hook target as `kesh integrate list --json` gives it.
struct ListedTarget {
  std::string target, label, path;
  bool runtime_here = false;   // the runtime's folder exists
  bool settings_file = false;  // its settings file could be read
  std::string error;           // why the file could not be understood
  std::vector<ListedEntry> kesh;
  std::vector<std::string> missing;
  int foreign = 0;
  std::string note;
};
KESH_JSON_RECORD(ListedTarget, KESH_F(target, "target"), KESH_F(label, "label"), KESH_F(path, "path"),
                 KESH_F(runtime_here, "runtime_here"), KESH_F(settings_file, "settings_file"),
                 KESH_F(error, "error", json::kOmitEmpty), KESH_F(kesh, "kesh", json::kAlwaysArray),
                 KESH_F(missing, "missing", json::kAlwaysArray), KESH_F(foreign, "foreign"),
                 KESH_F(note, "note", json::kOmitEmpty));

// The rulebook, roles and charters paragraphs are given line by line, as
// the text says them.
struct Listed {
  std::vector<ListedTarget> hooks;
  std::vector<std::string> rulebook, codex_roles, charters;
};
KESH_JSON_RECORD(Listed, KESH_F(hooks, "hooks", json::kAlwaysArray),
                 KESH_F(rulebook, "rulebook", json::kAlwaysArray),
                 KESH_F(codex_roles, "codex_roles", json::kAlwaysArray),
                 KESH_F(charters, "charters", json::kAlwaysArray));

// The lines a paragraph printer writes, trimmed, blank ones left out.
std::vector<std::string> PrintedLines(const InstallOpts& opts,
                                      void (*print)(const InstallOpts&)) {
  // open_memstream keeps the addresses of buf and len and fills them in on a flush or close, so
  // both must outlive the stream.
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* mem = ::open_memstream(&buf, &len);
  if (mem == nullptr) return {};
  // The printers write to the stream named in their options, so a copy is redirected and the
  // caller's output stays as it was.
  InstallOpts into = opts;
  into.out = mem;
  print(into);
  // Closing comes before the first read of buf and len, since only then do they hold the whole
  // text.
  std::fclose(mem);
  std::vector<std::string> lines;
  for (const std::string& l : Split(std::string_view(buf, len), "\n")) {
    if (std::string_view t = TrimSpace(l); !t.empty()) lines.emplace_back(t);
  }
  // The buffer outlives the stream and belongs to the caller. The lines are copies by now, so none
  // of them points into it.
  std::free(buf);
  return lines;
}

}  // namespace

int IntegrateListJSON(const InstallOpts& opts) {
  Listed listed;
  for (const integrate::HookStatus& s : integrate::List()) {
    ListedTarget t{.target = s.target.id,
                   .label = s.target.label,
                   .path = s.target.path,
                   .runtime_here = s.present,
                   .settings_file = s.file_found,
                   .error = s.err ? s.err->text() : std::string(),
                   .foreign = s.foreign,
                   .note = s.target.note};
    for (const integrate::Entry& e : s.ours) t.kesh.push_back({e.event, e.command, e.guard});
    // An empty list has two meanings: nothing is missing, or the file could not be examined. A
    // reader tells them apart by runtime_here, settings_file and error.
    if (s.present && s.file_found && !s.err) t.missing = s.Missing();
    listed.hooks.push_back(std::move(t));
  }
  // A sentence the printer wraps arrives as several elements, because the capture splits at each
  // line end.
  listed.rulebook = PrintedLines(opts, ListRulebook);
  listed.codex_roles = PrintedLines(opts, ListRoles);
  listed.charters = PrintedLines(opts, ListCharterNotice);
  return PutJSON(opts.Out(), stderr, "kesh integrate list", listed);
}

int IntegrateList(const InstallOpts& given) {
  // The listing's lines are as long as the paths and sentences in them.
  InstallOpts opts = given;
  opts.fitLines = true;
  for (const integrate::HookStatus& s : integrate::List()) opts.Print(HookTargetParagraph(s));
  ListRulebook(opts);
  ListRoles(opts);
  ListCharterNotice(opts);
  return 0;
}

}  // namespace kesh::cli
