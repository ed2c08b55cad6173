#pragma once
// The words a text for a person uses where it names this platform, its
// places or its mechanisms: one table, so every sentence says the same
// Linux truth. The desktop app keeps its own name ("Kesh.app"); contract
// fields, stored formats and journal kinds never take words from here.
//
// Constant data; safe for concurrent use.

#include <array>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace kesh::platform {

struct PlatformWords {
  std::string_view this_machine = "this machine";
  std::string_view this_machine_start = "This machine";  // at a sentence's start
  std::string_view machine = "machine";                   // "the machine's limit"
  std::string_view machines = "machines";                 // "your teammates' machines"
  // What starts the daemon at login, and the command that drives it.
  std::string_view login_service = "systemd user unit";
  std::string_view service_control = "systemctl --user";
  // How the owner gets the GitHub CLI.
  std::string_view install_gh = "your package manager (for example `apt install gh`)";
  // What runs a binary built for another processor.
  std::string_view translation = "emulation";
  // Where the owner sees what the desktop app would show, for a text that
  // points there: its dashboard, and where an agent's page is ("See Fenlow
  // in `kesh agents`.").
  std::string_view dashboard_pointer = "Run `kesh outputs`.";
  std::string_view agent_page_place = "in `kesh agents`";
  // The commands that show what the desktop app's pages would: its usage
  // gauges ("every Claude percentage in `kesh usage`"), its health cards,
  // its team page and title bar, its onboarding page, and its
  // housekeeping, where the repository answer changes.
  std::string_view usage_place = "in `kesh usage`";
  std::string_view health_place = "`kesh health`";
  std::string_view team_place = "`kesh team`";
  std::string_view onboard_place = "`kesh onboard`";
  std::string_view repos_place = "`kesh repos`";
};

// The folders, besides PATH and the home folder's own, where programs
// installed by hand or by the package manager land.
inline constexpr std::array<std::string_view, 2> kProgramDirs = {"/usr/local/bin", "/usr/bin"};

inline constexpr PlatformWords kWords{};

// The default state folder and the log folder as a person writes them: the
// home folder shortened to "~" ("~/.local/state/kesh").
std::string StateDirWords(const EnvLookup& env);
std::string StateDirWords();
std::string LogDirWords(const EnvLookup& env);
std::string LogDirWords();

}  // namespace kesh::platform
