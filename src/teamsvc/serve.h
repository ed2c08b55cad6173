#pragma once
// `kesh team serve`: the team service's command. It reads its settings
// from flags and the environment (a set variable wins over its flag), then
// brings the schema up to date and exits (--migrate), sweeps once and exits
// (--sweep), or serves HTTP until SIGINT or SIGTERM, sweeping every hour.
// Exit status 0 for help, a finished job and a clean stop; 1 for a failure;
// 2 for arguments that do not parse and a missing database.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "teamsvc/forge.h"
#include "teamsvc/mailer.h"

namespace kesh::teamsvc {

struct TeamServeArgs {
  std::string db, addr, env, public_host, mailer, mail_dir, mail_from, forge, forge_file, log_format;
  // The caps on a board (teamsvc/limits.h) as given; empty for the default.
  std::string max_machines_per_person, max_machines_per_team, max_board_bytes;
  bool migrate = false;
  bool sweep = false;
  // A dash argument that is none of the command's flags, as typed (the
  // message says so too); the command refuses it in the program's one form.
  std::string unknown_flag;
};

// What the command reads and writes besides its arguments; the real
// process's by default.
struct ServeSeams {
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::function<void(std::string_view)> out, err;
  // The descriptor SIGINT and SIGTERM arrive on once serving has begun (the
  // process's signal gate hands them over); -1 when none.
  std::function<int()> take_signals;
  // Asked once the arguments are read and checked: true ends the command
  // there with 0, before anything is opened (the command line's check of
  // its usage lines against the parsers). Unset: never.
  std::function<bool()> stop_after_parse;
};
ServeSeams RealServeSeams();

// The whole command, given the arguments after "serve".
int TeamServeMain(const std::vector<std::string>& args, ServeSeams seams = RealServeSeams());

void TeamServeUsage(const std::function<void(std::string_view)>& out);
// The settings, and a message (empty when the arguments parsed).
std::pair<TeamServeArgs, std::string> ParseTeamServeArgs(const std::vector<std::string>& args);
// The environment over the flags, then the defaults.
TeamServeArgs EnvWins(TeamServeArgs a, const std::function<std::optional<std::string>(std::string_view)>& getenv);
[[nodiscard]] Result<std::shared_ptr<Forge>> BuildForge(
    const TeamServeArgs& a, const std::function<std::optional<std::string>(std::string_view)>& getenv);
[[nodiscard]] Result<std::string> GithubKey(const std::function<std::optional<std::string>(std::string_view)>& getenv);
[[nodiscard]] Result<std::shared_ptr<Mailer>> BuildMailer(
    const TeamServeArgs& a, const std::function<std::optional<std::string>(std::string_view)>& getenv);

}  // namespace kesh::teamsvc
