#pragma once
// The rulebook upgrade every daemon start runs: each runtime account with a
// rulebook record (and a runtime's default account when it has none) is
// brought up to date with the rulebook folder of the installed kesh this
// daemon runs from, without asking; what the owner switched off or removed
// is left alone. The outcome goes to the log, to standard error for
// failures and to the engine's health state. It runs once, on a thread of
// its own, holding the rulebook lock without waiting for it.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_sink.h"
#include "base/time.h"
#include "daemon/rulebook_dir.h"
#include "engine/rules/rulebook.h"
#include "integrate/rulebook_plan.h"
#include "runtimechoice/runtime_choice.h"

namespace kesh::daemon {

struct RulebookStart {
  std::map<std::string, std::string> Notes;  // "claude", "codex" → the card's note
  std::vector<engine::RulebookFix> CodexFixes;
  std::vector<std::string> Lines;   // for the log, in order
  std::vector<std::string> Failed;  // for standard error; a text may span lines
};

// Every empty member takes its default: the running program's rulebook
// folder, both runtimes resolved for the state folder, the installer's
// DefaultRunner and the system clock.
struct RulebookDeps {
  std::function<RulebookRead()> folder;
  std::function<runtimechoice::BothChoices()> resolve;
  integrate::Runner run;
  std::function<Time()> now;
};

// The charters of repos.json's written repositories that still carry an
// older contract block; 0 when the selection cannot be loaded.
int OlderChartersAt(const std::string& state_dir);

RulebookStart UpgradeRulebook(const std::string& state_dir, const RulebookDeps& deps = {});

// Each text as "kesh: " + text, every line feed in it followed by eight
// spaces, and a final line feed.
void PrintFailed(const std::function<void(std::string_view)>& write,
                 const std::vector<std::string>& failed);

using SetRulebookStartFn = std::function<void(std::map<std::string, std::string> notes,
                                              std::vector<engine::RulebookFix> fixes,
                                              int older_charters)>;
// The start task: the count shown at once, the upgrade, its lines logged,
// its failures printed, then the outcome handed to the health state.
void RunRulebookStart(const std::string& state_dir, const SetRulebookStartFn& set,
                      const LineSink& logf, const std::function<void(std::string_view)>& errw,
                      const RulebookDeps& deps = {});

}  // namespace kesh::daemon
