#include "kesh/integrate_list.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "integrate/notes.h"
#include "kesh/roles_step.h"
#include "kesh/rulebook_step.h"
#include "onboard/older_charters.h"
#include "onboard/selection_file.h"

namespace kesh::cli {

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
    const auto guards =
        std::count_if(s.ours.begin(), s.ours.end(), [](const integrate::Entry& e) { return e.guard; });
    std::vector<std::string> events;
    for (const integrate::Entry& e : s.ours) events.push_back(e.event);
    std::string split;
    if (guards > 0)
      split = fmt::format(" ({} + {} guard hooks)", static_cast<long>(s.ours.size()) - guards, guards);
    out += fmt::format("  kesh: {} hooks{} — {}\n", s.ours.size(), split, fmt::join(events, ", "));
    if (std::vector<std::string> missing = s.Missing(); !missing.empty())
      out += fmt::format("  incomplete: {} missing\n", fmt::join(missing, ", "));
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

int IntegrateList(const InstallOpts& opts) {
  for (const integrate::HookStatus& s : integrate::List()) opts.Print(HookTargetParagraph(s));
  ListRulebook(opts);
  ListRoles(opts);
  ListCharterNotice(opts);
  return 0;
}

}  // namespace kesh::cli
