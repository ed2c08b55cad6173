#pragma once
// What must run to put the rulebook plugin (kesh-protocol@kesh) into one
// runtime account, Claude Code's or Codex's: PlanRulebook reads what the
// runtime lists and plans the install, upgrade, re-pointing or removal
// steps; it runs only the read-only list commands, through a Runner the
// caller gives (the steps themselves run in rulebook_steps.h). Also the
// sentences shown for an account, Codex's broken cached copy, and the
// wording of a failed runtime command. Pure apart from the runner and the
// file reads named; safe for concurrent use.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtimes/choice.h"

namespace kesh::integrate {

// What one runtime command gave: its standard output and error output,
// captured apart, and the run's failure.
struct RunOutput {
  std::string out;
  std::string err_out;
  Status status;
};
// Runs the choice's executable with the arguments (never through a shell).
using Runner =
    std::function<RunOutput(const runtimes::Choice& choice, const std::vector<std::string>& args)>;

// One planned runtime command.
struct RulebookStep {
  std::vector<std::string> Args;  // after the executable
  std::string What;               // what it does, for the owner

  // The choice's name and the arguments, joined by spaces, unquoted.
  std::string Line(const runtimes::Choice& choice) const;
  // "plugin add …".
  bool IsPluginAdd() const;
};

// The plan's Status words.
inline constexpr std::string_view kRulebookOn = "on";
inline constexpr std::string_view kRulebookOffClaude = "offClaude";
inline constexpr std::string_view kRulebookOffCodex = "offCodex";
inline constexpr std::string_view kRulebookAbsent = "absent";
inline constexpr std::string_view kRulebookUnreadable = "unreadable";

struct RulebookPlan {
  runtimes::Choice Choice;
  std::string Dir;     // the marketplace folder to install from
  std::string Status;  // one of the words above
  std::string Installed;
  bool Repoint = false;        // the "kesh" marketplace must be pointed at Dir
  std::optional<Error> Err;    // why the status is "unreadable"
  std::vector<RulebookStep> Steps;
  std::vector<RulebookStep> Uninstall;
};

// Never fails as a call: failures land in Status "unreadable" with Err. A
// choice named "codex" is planned as Codex, any other as Claude Code.
RulebookPlan PlanRulebook(const runtimes::Choice& choice, std::string_view dir,
                          const Runner& run);

// The steps that remove the "kesh" marketplace still registered after the
// plugin is gone; none when it is not. Errors: Codex's configuration
// readers', or CommandError of Claude Code's marketplace list.
[[nodiscard]] Result<std::vector<RulebookStep>> MarketplaceLeft(const runtimes::Choice& choice,
                                                                const Runner& run);

// "CODEX_HOME" for "codex", "CLAUDE_CONFIG_DIR" for any other name.
std::string RulebookAccountVar(std::string_view runtime);
// That variable's trimmed value in the choice's Env; empty for the default
// account.
std::string RulebookHome(const runtimes::Choice& choice);
// command, prefixed with the account's variable set to its shell-quoted
// home when the account is not the default one.
std::string RulebookAccountCommand(const runtimes::Choice& choice, std::string_view command);
// The shell command that removes the plugin from a Codex account.
std::string CodexRemoveCommand(const runtimes::Choice& choice);
// <Codex home>/plugins/cache/kesh/kesh-protocol.
std::string CodexPluginCacheDir(const runtimes::Choice& choice);

struct BrokenCopy {
  std::string link;    // the cache entry
  std::string target;  // what it points to
  bool broken = false;
};
// Codex's cached copy of version is a symbolic link whose target is gone.
BrokenCopy CodexBrokenCopy(const runtimes::Choice& choice, std::string_view version);

// Both non-empty, both resolve through links, and the resolved paths are
// equal.
bool SameDir(std::string_view a, std::string_view b);

// "`<name> <args>` failed [<where>]: <err>", then ": " and the child's first
// line (of err_out, else out) when there is one. Wraps nothing.
Error CommandError(const runtimes::Choice& choice, const std::vector<std::string>& args,
                   const Error& err, std::string_view out, std::string_view err_out);

// The choice's CLAUDE_CONFIG_DIR, else ~/.claude.
std::string ClaudeConfigDir(const runtimes::Choice& choice);

struct CodexRulebookConfig {
  std::string source;  // where the "kesh" marketplace points; empty for none
  bool off = false;    // the plugin is switched off
  bool plugins_off = false;  // Codex's plugins are switched off ([features] plugins = false)
};
// Read from the account's config.toml; a missing file reads as empty.
// Errors: "cannot read Codex's settings: …", "cannot parse <path>: …".
[[nodiscard]] Result<CodexRulebookConfig> ReadCodexConfig(const runtimes::Choice& choice);

}  // namespace kesh::integrate
