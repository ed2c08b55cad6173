#pragma once
// Finding out, once at daemon start, whether the owner asked for traces and
// where they go: the program's own setting, then Claude Code's user and
// managed settings, then Codex's config.toml, with credentials optionally
// from the program's key file. The answer is a Target: an address with its
// transport, headers and source, or one sentence saying why traces are off.
// Nothing here writes a file or runs a program. Discover keeps no state and
// is safe to call from any thread.

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/text/secret.h"
#include "platform/env.h"

namespace kesh::otelexport {

inline constexpr std::string_view kSourceKesh = "Kesh's setting";
inline constexpr std::string_view kSourceClaude = "Claude Code settings";
inline constexpr std::string_view kSourceClaudeManaged = "Claude Code managed settings";
inline constexpr std::string_view kSourceCodex = "Codex settings";

// The answer of discovery. When Off is set, Endpoint is empty, GRPC false
// and Headers empty; Source may still name the settings at fault.
struct Target {
  std::string Endpoint;  // scheme, host, port and path to send to
  bool GRPC = false;     // OTLP over gRPC; else over HTTP
  // Sent with every export. Secrets: no printed form shows a value.
  std::map<std::string, Secret> Headers;
  std::string Source;
  std::string Off;  // "traces are off: …" or "traces are set but off: …"

  // Some source asked for traces (an address or an off sentence).
  bool Configured() const { return !Endpoint.empty() || !Off.empty(); }
};

// Reads a property list and gives its top-level value as JSON text, within
// the context's deadline. Stands in for the macOS converter.
using PlistReader = std::function<Result<std::string>(const Context&, const std::string& path)>;

// Every place discovery reads, gathered once so tests can point each one
// into a temporary folder.
struct Roots {
  std::string StateDir;
  std::string Home;
  std::string ClaudeManaged;  // holds managed-settings.json and managed-settings.d
  std::string ManagedPrefs;   // holds the managed property lists
  std::string Username;
  std::string CodexConfig;  // Codex's config.toml
  platform::EnvLookup Env;
  PlistReader ReadPlist;
};

// The places on this machine: Home from the account's home folder, Username
// from the account database, Claude Code's managed folder /etc/claude-code,
// and the given state folder and Codex config path.
Roots ProductionRoots(const std::string& state_dir, const std::string& codex_config);

// The whole decision. Never fails: every problem is an off sentence.
Target Discover(const Roots& roots);

}  // namespace kesh::otelexport
