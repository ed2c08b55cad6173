#pragma once
// Codex roles: one `[agents.<name>]` table per agent in Codex's config.toml,
// each pointing at a layer file in the state folder that holds the helper's
// instructions. The configuration is edited line by line: only tables the
// system wrote (led by a "# kesh:" comment, with exactly a description and
// a config_file of its own) are added, replaced or taken out; every other
// line stays as the owner wrote it, and a hand-written role is never
// touched. Every call reads the file afresh; nothing is locked, each write
// is an atomic rename. Safe for concurrent use on different files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "integrate/runtime_cli.h"

namespace kesh::integrate {

// Codex's own keys of its [agents] table, which can never be role names.
inline constexpr std::string_view kReservedRoleNames[] = {
    "enabled",
    "max_concurrent_threads_per_session",
    "max_threads",
    "max_depth",
    "default_subagent_model",
    "default_subagent_reasoning_effort",
    "interrupt_message",
    "job_max_runtime_seconds",
};

// <state>/codex-roles, and <state>/codex-roles/<name>.toml in it.
std::string RolesFolder(std::string_view state_dir);
std::string RoleLayerPath(std::string_view state_dir, std::string_view name);

// The trimmed name when Codex can use it as a role; otherwise the sentence
// that says why not.
struct RoleName {
  bool ok = false;
  std::string name;     // when ok
  std::string refusal;  // when not
};
RoleName RoleNameOK(std::string_view name);

// The text split after each "\n", every line keeping its "\n"; joined
// they give the text back.
std::vector<std::string> ConfigLines(std::string_view text);

// What a Codex helper of this role is told: who it is, how it finds its
// charter, and whom its work is credited to.
std::string RoleInstructionsPrompt(std::string_view name);
// The role's description; every one begins with the name and
// " — a Kesh agent".
std::string RoleDescription(std::string_view name);
// A value as a TOML basic string: the JSON literal with HTML escaping on.
std::string TomlQuote(std::string_view value);
// The four lines of a role table, and the two of its layer file.
std::string RoleText(std::string_view name, std::string_view state_dir);
std::string RoleLayerText(std::string_view name);

// What an install or removal of roles did.
struct RolesResult {
  std::string file;                       // the configuration file
  std::string folder;                     // RolesFolder
  std::vector<std::string> added;         // written anew
  std::vector<std::string> current;       // already as they should be
  std::vector<std::string> replaced;      // rewritten at the end of the file
  std::vector<std::string> removed;       // taken out
  std::vector<std::string> hand_written;  // a wanted or found name somebody wrote by hand
  std::vector<std::string> kept_layers;   // hand-written roles whose layer file was kept
  bool folder_removed = false;
  std::vector<std::string> refused;  // sentences for names that cannot be roles
  std::string backup;                // the configuration's backup, or empty
  bool changed = false;              // the configuration text changes
  std::string skipped;
  std::string would;
  std::optional<Error> err;
};

// Writes one role for each usable name and takes out the system's roles of
// other names (unless keep_existing). A dry run fills the same lists and
// writes nothing. Layer files go first, then the backup, then the
// configuration, and only after the new text was parsed and checked.
RolesResult InstallRoles(const std::string& file, const std::vector<std::string>& names,
                         std::string_view state_dir, bool keep_existing, bool dry_run,
                         const Clock& clock = SystemClock());
// Takes every role of the system out, and the layer folder with it unless
// a hand-written role points into it.
RolesResult UninstallRoles(const std::string& file, std::string_view state_dir,
                           const Clock& clock = SystemClock());

struct RoleList {
  std::vector<std::string> ours;
  std::vector<std::string> hand_written;
};
// Both sorted. Errors: those of ReadConfigBytes and UnmarshalConfig.
[[nodiscard]] Result<RoleList> ListRoles(const std::string& file);

// The configuration's bytes; a missing file gives none. Errors: "cannot
// read Codex's settings: <cause>".
[[nodiscard]] Result<std::string> ReadConfigBytes(const std::string& file);
// The tables kesh reads of it. Errors: "cannot parse <file>: <parser's>".
[[nodiscard]] Result<codex::Config> UnmarshalConfig(const std::string& file,
                                                    std::string_view bytes);

}  // namespace kesh::integrate
