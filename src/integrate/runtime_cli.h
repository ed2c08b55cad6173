#pragma once
// What passes between kesh and the two coding runtimes' own command lines:
// the argument lists of every `claude` and `codex` subcommand kesh runs, the
// shapes of their answers that callers rely on, and the tables of Codex's
// config.toml that are read. Running the commands is the callers' business
// (the installer's steps, session messaging's queue); this header only
// builds argv arrays and reads answers. Pure functions except the two
// folder checks, which read the file system; all safe for concurrent use.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace kesh::integrate {

// The tool server's registration name, the rulebook plugin and the
// marketplace it comes from, in both runtimes.
inline constexpr std::string_view kToolServerName = "kesh";
inline constexpr std::string_view kRulebookPluginID = "kesh-protocol@kesh";
inline constexpr std::string_view kRulebookMarketplace = "kesh";
// Each rulebook install or removal command is bounded by this.
inline constexpr Duration kRulebookCommandBound = 120 * kSecond;

using Args = std::vector<std::string>;

// A JSON answer of a plugin command that refuses: an object whose
// "outcome" is non-empty and not "ok", with a "message".
struct Refusing {
  std::string outcome;
  std::string message;
};
// The refusal in a command's standard output, if it holds one. Anything
// that is not such an object (no JSON, a list, outcome "ok") is none.
std::optional<Refusing> RefusingAnswer(std::string_view out);

namespace claude {

Args McpList();                             // mcp list
Args McpGet();                              // mcp get kesh
Args McpAdd(std::string_view program);      // mcp add -s user kesh -- <program> mcp
Args McpRemove();                           // mcp remove -s user kesh
Args PluginList();                          // plugin list --json
Args MarketplaceList();                     // plugin marketplace list --json
Args MarketplaceAdd(std::string_view dir);  // plugin marketplace add <dir>
Args PluginInstall();                       // plugin install kesh-protocol@kesh --json
Args PluginUpdate();                        // plugin update kesh-protocol@kesh --json
Args PluginUninstall();                     // plugin uninstall kesh-protocol@kesh
Args MarketplaceRemove();                   // plugin marketplace remove kesh

// The registration line of `mcp list`: the first line that, trimmed, begins
// with "kesh:" (returned trimmed); empty when the server is not registered.
std::string RegistrationLine(std::string_view out);

// What `mcp get kesh` says of the registration.
struct McpGetAnswer {
  std::string scope;    // the rest of the "Scope:" line, trimmed
  std::string command;  // of "Command:"
  std::string args;     // of "Args:"
  int env_vars = 0;     // lines listed under "Environment:" up to an empty line
};
McpGetAnswer ParseMcpGet(std::string_view out);

struct PluginErrorDetail {
  std::string type;  // "marketplace-load-failed" marks a marketplace to re-point
  std::string marketplace;
};
// One entry of `plugin list --json`.
struct PluginEntry {
  std::string id;
  std::string version;
  std::string scope;
  std::optional<bool> enabled;
  std::vector<std::string> errors;
  std::vector<PluginErrorDetail> errorDetails;

  bool MarketplaceLoadFailed() const;
};
// Errors: the JSON decoder's (the answer is not a list of entries).
[[nodiscard]] Result<std::vector<PluginEntry>> ParsePluginList(std::string_view out);

// One entry of `plugin marketplace list --json`.
struct Marketplace {
  std::string name;
};
[[nodiscard]] Result<std::vector<Marketplace>> ParseMarketplaceList(std::string_view out);

// The account's configuration folder: config_dir (the account's trimmed
// CLAUDE_CONFIG_DIR) when non-empty, else ".claude" under home.
std::string ConfigDir(std::string_view config_dir, std::string_view home);
// Ok when the folder can be listed or does not exist and its
// plugins/installed_plugins.json can be read or does not exist; otherwise
// the first failure.
[[nodiscard]] Status ConfigReadable(const std::string& dir);

}  // namespace claude

namespace codex {

// queue --thread <thread> --message <text>: puts the text on a live
// thread, read at its next turn boundary; exit status 0 means queued.
Args Queue(std::string_view thread, std::string_view text);
Args McpList();                             // mcp list --json
Args McpAdd(std::string_view program);      // mcp add kesh -- <program> mcp
Args McpRemove();                           // mcp remove kesh
Args PluginList();                          // plugin list -m kesh --json
Args MarketplaceAdd(std::string_view dir);  // plugin marketplace add <dir> --json
Args MarketplaceRemove();                   // plugin marketplace remove kesh --json
Args PluginAdd();                           // plugin add kesh-protocol@kesh --json
Args PluginRemove();                        // plugin remove kesh-protocol@kesh --json

struct McpTransport {
  std::string type;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::vector<std::string> env_vars;
  std::optional<std::string> cwd;
};
// One server of `mcp list --json`.
struct McpServer {
  std::string name;
  std::optional<bool> enabled;
  McpTransport transport;
  std::optional<double> startup_timeout_sec;
  std::optional<double> tool_timeout_sec;
};
// The server list; none when the answer is JSON null (an empty list is a
// present, empty list). Errors: the JSON decoder's.
[[nodiscard]] Result<std::optional<std::vector<McpServer>>> ParseMcpList(std::string_view out);

struct MarketplaceSource {
  std::string source;
};
// One entry of the "installed" list of `plugin list -m kesh --json`.
struct PluginEntry {
  std::string pluginId;
  std::string marketplaceName;
  std::string version;
  std::optional<bool> installed;
  std::optional<bool> enabled;
  MarketplaceSource marketplaceSource;
};
[[nodiscard]] Result<std::vector<PluginEntry>> ParsePluginList(std::string_view out);

// What kesh reads of Codex's config.toml.
struct Config {
  bool mcp_kesh = false;            // [mcp_servers] has "kesh"
  std::string marketplace_source;   // [marketplaces.kesh] source
  std::optional<bool> plugin_enabled;  // [plugins."kesh-protocol@kesh"] enabled
  std::optional<bool> plugins_feature;  // [features] plugins: false loads no plugin at all
  std::vector<std::string> agents;  // the role tables under [agents], in file order
};
// Errors (kInvalidArgument): the TOML parser's description and position.
[[nodiscard]] Result<Config> ParseConfig(std::string_view text);

// Codex's home: codex_home (the account's trimmed CODEX_HOME) when
// non-empty, else ".codex" under home; config.toml lies in it.
std::string Home(std::string_view codex_home, std::string_view home);
std::string ConfigFile(std::string_view codex_home, std::string_view home);

}  // namespace codex
}  // namespace kesh::integrate
