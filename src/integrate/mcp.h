#pragma once
// The tool server "kesh" (`<program> mcp`) registered with Claude Code and
// Codex through their own command lines, never by editing their files: its
// install, which re-points a plain registration naming another kesh binary,
// what an install would do, and its removal. Each runtime's failure stays
// in its own MCPResult; the other runtime is still handled. Runs children;
// locks nothing; safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "integrate/runtime_cli.h"
#include "runtimes/choice.h"
#include "supervise/runner.h"

namespace kesh::integrate {

// Each registration command is cut off after this.
inline constexpr Duration kRegistrationBound = 120 * kSecond;

// What one runtime's step did.
struct MCPResult {
  std::string runtime;  // "claude_code" or "codex"
  bool available = false;  // the runtime's executable was found
  bool already = false;    // "kesh" was registered before
  bool changed = false;    // a command changed the registration
  std::string detail;      // one line for the install report
  std::optional<Error> err;
  std::string repointed;  // the program the old registration named
  std::string would;      // the dry-run sentence
};

// Claude Code's result first, then Codex's. program is the running
// program's absolute path.
std::vector<MCPResult> InstallMCPs(std::string_view program, const runtimes::Choice& claude,
                                   const runtimes::Choice& codex);
// Runs no command.
std::vector<MCPResult> DescribeMCPs(std::string_view program, const runtimes::Choice& claude,
                                    const runtimes::Choice& codex);
// Removes "kesh" whatever program it names.
std::vector<MCPResult> UninstallMCPs(const runtimes::Choice& claude,
                                     const runtimes::Choice& codex);

MCPResult InstallMCP(std::string_view program, const runtimes::Choice& claude);
MCPResult InstallCodexMCP(std::string_view program, const runtimes::Choice& codex);
MCPResult DescribeMCP(std::string_view program, const runtimes::Choice& claude);
MCPResult DescribeCodexMCP(std::string_view program, const runtimes::Choice& codex);
MCPResult UninstallMCP(const runtimes::Choice& claude);
MCPResult UninstallCodexMCP(const runtimes::Choice& codex);

// The registration line of `claude mcp list`, or empty when "kesh" is not
// registered. Errors: "`claude mcp list` failed [<where>]: <failure>".
[[nodiscard]] Result<std::string> ClaudeMCPRegistered(const runtimes::Choice& claude);
// The program a plain user-scope registration runs (args exactly "mcp", no
// environment); none otherwise, or when `claude mcp get` fails.
std::optional<std::string> ClaudeMCPGet(const runtimes::Choice& claude);
// The first server named "kesh" that `codex mcp list --json` lists, or
// none. Errors: the command's, an unreadable answer, null, a nameless
// server before it.
[[nodiscard]] Result<std::optional<codex::McpServer>> CodexMCPServer(
    const runtimes::Choice& codex);
// The program of a plain registration (enabled, stdio, args exactly "mcp",
// no environment, working folder or time-outs); empty otherwise.
std::string PlainCommand(const codex::McpServer& server);
// An absolute registered program that is not the running one.
bool StaleMCPBinary(std::string_view registered, std::string_view program);

// ~/.claude.json; used only in sentences.
std::string MCPFile();
// config.toml in the choice's Codex home.
std::string CodexConfigFile(const runtimes::Choice& codex);
// CodexConfigFile for this process's CODEX_HOME (when set and not empty).
std::string CodexMCPFile();
// Whether the file's [mcp_servers] has "kesh"; a missing file is false.
// Errors: a read failure as it is; "reading <path>: <parser's>".
[[nodiscard]] Result<bool> CodexMCPConfigured(const std::string& path);

// This process's environment without the terminal multiplexer's
// workspace and surface ids, order kept.
std::vector<std::string> ScrubbedEnv();
// exe "mcp" args…, with ScrubbedEnv.
supervise::Command CodexMCPCommand(std::string_view exe, const Args& args);

}  // namespace kesh::integrate
