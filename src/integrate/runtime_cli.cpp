/*
 * Builds argument lists for `claude` and `codex` subcommands and turns their output, and the text
 * of Codex's config.toml, into plain structs. JSON answers are decoded through the record tables
 * near the top, which tie struct fields to keys, while Claude's plain-text answers are scanned
 * line by line. The two namespaces mirror each other but differ in flags and answer shapes, so a
 * builder or parser of one cannot stand in for the other. The only shared state is constant
 * strings, and only ConfigReadable touches the file system.
 */
#include "integrate/runtime_cli.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/strings.h"
#include "integrate/internal/toml_text.h"

namespace kesh::integrate {

namespace claude {
// The records list just the keys that are wanted. Other keys in an answer are ignored, and a
// listed key that is absent leaves its field at the default, which is how an optional field keeps
// "not said" apart from false.
KESH_JSON_RECORD(PluginErrorDetail, KESH_F(type, "type"), KESH_F(marketplace, "marketplace"));
KESH_JSON_RECORD(PluginEntry, KESH_F(id, "id"), KESH_F(version, "version"),
                 KESH_F(scope, "scope"), KESH_F(enabled, "enabled"), KESH_F(errors, "errors"),
                 KESH_F(errorDetails, "errorDetails"));
KESH_JSON_RECORD(Marketplace, KESH_F(name, "name"));
}  // namespace claude

namespace codex {
KESH_JSON_RECORD(McpTransport, KESH_F(type, "type"), KESH_F(command, "command"),
                 KESH_F(args, "args"), KESH_F(env, "env"), KESH_F(env_vars, "env_vars"),
                 KESH_F(cwd, "cwd"));
KESH_JSON_RECORD(McpServer, KESH_F(name, "name"), KESH_F(enabled, "enabled"),
                 KESH_F(transport, "transport"),
                 KESH_F(startup_timeout_sec, "startup_timeout_sec"),
                 KESH_F(tool_timeout_sec, "tool_timeout_sec"));
KESH_JSON_RECORD(MarketplaceSource, KESH_F(source, "source"));
KESH_JSON_RECORD(PluginEntry, KESH_F(pluginId, "pluginId"),
                 KESH_F(marketplaceName, "marketplaceName"), KESH_F(version, "version"),
                 KESH_F(installed, "installed"), KESH_F(enabled, "enabled"),
                 KESH_F(marketplaceSource, "marketplaceSource"));

namespace {
// Codex puts its plugin list inside an object, where Claude answers with a bare array. This
// wrapper exists only for decoding; ParsePluginList takes the list out of it.
struct PluginListAnswer {
  std::vector<PluginEntry> installed;
};
KESH_JSON_RECORD(PluginListAnswer, KESH_F(installed, "installed"));
}  // namespace
}  // namespace codex

std::optional<Refusing> RefusingAnswer(std::string_view out) {
  Result<json::Document> doc = json::Document::Parse(TrimSpace(out));
  if (!doc) return std::nullopt;
  json::Value root = doc->root();
  if (!root.IsObject()) return std::nullopt;
  std::optional<std::string_view> outcome = root.Get("outcome").String();
  std::optional<std::string_view> message = root.Get("message").String();
  // The message has to be a string but may be empty: {"outcome":"failed","message":""} is a
  // refusal, while {"outcome":"error"} alone is not.
  if (!outcome || outcome->empty() || *outcome == "ok" || !message) return std::nullopt;
  return Refusing{std::string(*outcome), std::string(*message)};
}

namespace claude {

namespace {
// Args holds std::string, so the string_view constants are converted once here. Initialisation
// order across source files is not fixed, so the builders should not be called from another file's
// static initialiser.
const std::string kName(kToolServerName);
const std::string kPlugin(kRulebookPluginID);
const std::string kMarket(kRulebookMarketplace);
}  // namespace

Args McpList() { return {"mcp", "list"}; }
Args McpGet() { return {"mcp", "get", kName}; }
Args McpAdd(std::string_view program) {
  // The "--" ends the options of `mcp add`; what follows is the command being registered, the
  // program and its own "mcp" argument.
  return {"mcp", "add", "-s", "user", kName, "--", std::string(program), "mcp"};
}
Args McpRemove() { return {"mcp", "remove", "-s", "user", kName}; }
Args PluginList() { return {"plugin", "list", "--json"}; }
Args MarketplaceList() { return {"plugin", "marketplace", "list", "--json"}; }
Args MarketplaceAdd(std::string_view dir) {
  return {"plugin", "marketplace", "add", std::string(dir)};
}
Args PluginInstall() { return {"plugin", "install", kPlugin, "--json"}; }
Args PluginUpdate() { return {"plugin", "update", kPlugin, "--json"}; }
Args PluginUninstall() { return {"plugin", "uninstall", kPlugin}; }
Args MarketplaceRemove() { return {"plugin", "marketplace", "remove", kMarket}; }

std::string RegistrationLine(std::string_view out) {
  // The colon belongs to the prefix, so a server whose name merely starts with the same letters
  // does not match.
  const std::string prefix = kName + ":";
  for (const std::string& line : Split(out, "\n")) {
    std::string_view t = TrimSpace(line);
    if (HasPrefix(t, prefix)) return std::string(t);
  }
  return "";
}

// Scans with one bit of state. After "Environment:" lines are counted and not interpreted until an
// empty one closes the block, so a variable line that looks like "Scope: x" raises env_vars and
// leaves scope alone. Unknown lines are passed over, and a label repeated outside the block
// overwrites the earlier value.
McpGetAnswer ParseMcpGet(std::string_view out) {
  McpGetAnswer a;
  bool env_open = false;
  for (const std::string& raw : Split(out, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (env_open) {
      if (line.empty()) {
        env_open = false;
      } else {
        ++a.env_vars;
      }
      continue;
    }
    if (HasPrefix(line, "Scope:")) {
      // The 6 is the length of "Scope:"; the 8 and 5 below match "Command:" and "Args:" and must
      // change along with their labels.
      a.scope = TrimSpace(line.substr(6));
    } else if (HasPrefix(line, "Command:")) {
      a.command = TrimSpace(line.substr(8));
    } else if (HasPrefix(line, "Args:")) {
      a.args = TrimSpace(line.substr(5));
    } else if (line == "Environment:") {
      env_open = true;
    }
  }
  return a;
}

bool PluginEntry::MarketplaceLoadFailed() const {
  for (const PluginErrorDetail& d : errorDetails)
    if (d.type == "marketplace-load-failed") return true;
  return false;
}

Result<std::vector<PluginEntry>> ParsePluginList(std::string_view out) {
  return json::Decode<std::vector<PluginEntry>>(out);
}

Result<std::vector<Marketplace>> ParseMarketplaceList(std::string_view out) {
  return json::Decode<std::vector<Marketplace>>(out);
}

std::string ConfigDir(std::string_view config_dir, std::string_view home) {
  // A value of nothing but whitespace trims to empty and falls back to the folder under home.
  std::string_view dir = TrimSpace(config_dir);
  if (!dir.empty()) return std::string(dir);
  return path::Join(home, ".claude");
}

Status ConfigReadable(const std::string& dir) {
  // Opening the folder tests that it can be listed, not merely that it exists. errno is read
  // straight after the failed call, before anything else can overwrite it.
  if (DIR* d = ::opendir(dir.c_str())) {
    ::closedir(d);
  } else if (errno != ENOENT) {
    return Fail(PathError("open", dir, errno));
  }
  // Also reached when the folder is missing; the read then ends in kNotFound, which passes too.
  const std::string installed = path::Join(dir, "plugins", "installed_plugins.json");
  // The limit is 16 << 20 bytes, or 16 MiB. The contents are dropped, since only the success of
  // the read matters.
  Result<std::string> read = ReadFileBounded(installed, 16 << 20);
  if (!read && read.error().code() != Code::kNotFound) return Fail(read.error());
  return Ok();
}

}  // namespace claude

namespace codex {

namespace {
const std::string kName(kToolServerName);
const std::string kPlugin(kRulebookPluginID);
const std::string kMarket(kRulebookMarketplace);
}  // namespace

Args Queue(std::string_view thread, std::string_view text) {
  return {"queue", "--thread", std::string(thread), "--message", std::string(text)};
}
Args McpList() { return {"mcp", "list", "--json"}; }
Args McpAdd(std::string_view program) {
  return {"mcp", "add", kName, "--", std::string(program), "mcp"};
}
Args McpRemove() { return {"mcp", "remove", kName}; }
Args PluginList() { return {"plugin", "list", "-m", kMarket, "--json"}; }
Args MarketplaceAdd(std::string_view dir) {
  return {"plugin", "marketplace", "add", std::string(dir), "--json"};
}
Args MarketplaceRemove() { return {"plugin", "marketplace", "remove", kMarket, "--json"}; }
Args PluginAdd() { return {"plugin", "add", kPlugin, "--json"}; }
Args PluginRemove() { return {"plugin", "remove", kPlugin, "--json"}; }

Result<std::optional<std::vector<McpServer>>> ParseMcpList(std::string_view out) {
  return json::Decode<std::optional<std::vector<McpServer>>>(out);
}

Result<std::vector<PluginEntry>> ParsePluginList(std::string_view out) {
  KESH_ASSIGN_OR_RETURN(PluginListAnswer answer, json::Decode<PluginListAnswer>(out));
  // A member of a local is not moved implicitly on return, so without std::move the whole list
  // would be copied.
  return std::move(answer.installed);
}

Result<Config> ParseConfig(std::string_view text) {
  KESH_ASSIGN_OR_RETURN(toml::table root, internal::ParseToml(text));
  Config c;
  // Only the presence of the key counts; what the server entry holds is not examined.
  if (const toml::table* servers = root["mcp_servers"].as_table())
    c.mcp_kesh = servers->contains(kName);
  // Chained toml++ lookups neither throw nor insert. A missing table or a value of an unsuitable
  // type yields an empty optional, so enabled = "yes" reads the same as no setting.
  if (std::optional<std::string> source = root["marketplaces"][kMarket]["source"].value<std::string>())
    c.marketplace_source = *source;
  c.plugin_enabled = root["plugins"][kPlugin]["enabled"].value<bool>();
  c.plugins_feature = root["features"]["plugins"].value<bool>();
  if (const toml::table* agents = root["agents"].as_table()) {
    std::vector<std::pair<toml::source_position, std::string>> roles;
    // Plain values directly under [agents] are settings and not roles, so only subtables are
    // collected, each with its position in the text.
    for (const auto& [key, node] : *agents)
      if (node.is_table()) roles.emplace_back(node.source().begin, std::string(key.str()));
    // toml++ keeps keys sorted; the owner's file order is the order roles
    // are shown in.
    std::stable_sort(roles.begin(), roles.end(), [](const auto& a, const auto& b) {
      // The column settles tables on one line: agents = { b = {}, a = {} } gives b, then a.
      return a.first.line != b.first.line ? a.first.line < b.first.line
                                          : a.first.column < b.first.column;
    });
    for (auto& r : roles) c.agents.push_back(std::move(r.second));
  }
  return c;
}

std::string Home(std::string_view codex_home, std::string_view home) {
  std::string_view dir = TrimSpace(codex_home);
  if (!dir.empty()) return std::string(dir);
  return path::Join(home, ".codex");
}

std::string ConfigFile(std::string_view codex_home, std::string_view home) {
  // Goes through Home, so the override and its trimming apply to the file path as well.
  return path::Join(Home(codex_home, home), "config.toml");
}

}  // namespace codex
}  // namespace kesh::integrate
