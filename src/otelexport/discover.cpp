/*
 * Works out where traces go and with which headers. Discover asks the program's own setting first,
 * then the Claude settings with their managed tiers, then the Codex file; the first source that
 * decides ends the search, even when its decision is that traces are off. Problems don't come back
 * as errors but as a target whose Off holds one sentence. Each address found goes through
 * withKeshKey, which settles the headers, and then through keyInTheClear. No state is kept between
 * calls: all places to look come in through Roots.
 */
#include "otelexport/discover.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "base/files.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/config.h"
#include "config/otlp.h"
#include "otelexport/internal/discover.h"
#include "otelexport/plist.h"
#include "platform/dirs.h"

namespace kesh::otelexport {

namespace {

using internal::Vars;

// Settings files are small; a larger one is not one a person wrote.
constexpr size_t kMaxSettingsFile = 16 << 20;
// Bounds one ReadPlist call. A discovery makes at most one, because the first list that exists
// ends the loop in ManagedPlists.
constexpr Duration kPlistTimeLimit = 2 * kSecond;

constexpr std::string_view kPlistName = "com.anthropic.claudecode.plist";

// Each setting has a general name and one for traces only. Where both are set, the traces one
// wins.
constexpr std::string_view kEndpoint = "OTEL_EXPORTER_OTLP_ENDPOINT";
constexpr std::string_view kTracesEndpoint = "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT";
constexpr std::string_view kProtocol = "OTEL_EXPORTER_OTLP_PROTOCOL";
constexpr std::string_view kTracesProtocol = "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL";
constexpr std::string_view kHeaders = "OTEL_EXPORTER_OTLP_HEADERS";
constexpr std::string_view kTracesHeaders = "OTEL_EXPORTER_OTLP_TRACES_HEADERS";

// A missing variable and a blank one both give an empty string, so callers treat them alike.
std::string Var(const Vars& vars, std::string_view name) {
  auto it = vars.find(std::string(name));
  return it == vars.end() ? std::string() : std::string(TrimSpace(it->second));
}

// The host name of a URL's host part: the port and IPv6 brackets taken off.
std::string HostName(std::string_view host) {
  // "[::1]:4318" gives "::1" and "localhost:4318" gives "localhost". A bracket that is never
  // closed gives an empty name, which usableURL turns down.
  if (host.starts_with("[")) {
    size_t end = host.find(']');
    return end == std::string_view::npos ? std::string() : std::string(host.substr(1, end - 1));
  }
  size_t colon = host.rfind(':');
  return std::string(colon == std::string_view::npos ? host : host.substr(0, colon));
}

// Where the authority of "scheme://authority…" ends (at the first "/", "?"
// or "#" after it).
size_t AuthorityEnd(std::string_view url) {
  size_t start = url.find("://") + 3;
  size_t end = url.find_first_of("/?#", start);
  return end == std::string_view::npos ? url.size() : end;
}

// The own address with the path "/v1/traces" when it has none or only "/".
std::string WithTracesPath(std::string_view url, const ParsedURL& parsed) {
  size_t auth_end = AuthorityEnd(url);
  size_t path_end = url.find_first_of("?#", auth_end);
  if (path_end == std::string_view::npos) path_end = url.size();
  std::string_view raw_path = url.substr(auth_end, path_end - auth_end);
  if (!raw_path.empty() && raw_path != "/") return std::string(url);
  return parsed.scheme + "://" + parsed.authority + "/v1/traces" +
         std::string(url.substr(path_end));
}

// Keeps three outcomes apart: the text, an empty optional for a missing file, and errUnreadable
// for any other failure, including a file over the size limit.
Result<std::optional<std::string>> ReadOptional(const std::string& path) {
  Result<std::string> text = ReadFileBounded(path, kMaxSettingsFile);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().code() == Code::kNotFound) return std::optional<std::string>();
  return Fail(internal::errUnreadable);
}

// The managed property lists: the account's own, then the machine's. An
// empty list stops the search (stop stays false: the managed files are read
// next); a list with members is the managed tier (stop set).
Status ManagedPlists(const Roots& roots, internal::Managed& out, bool& stop) {
  const std::string lists[] = {
      path::Join(path::Join(roots.ManagedPrefs, roots.Username), kPlistName),
      path::Join(roots.ManagedPrefs, kPlistName),
  };
  for (const std::string& list : lists) {
    // Asking for the file first separates a missing list, which is skipped, from one that exists
    // but can't be read, which fails the whole tier.
    Result<fs::FileInfo> info = fs::Real().Stat(list);
    if (!info) {
      if (info.error().code() == Code::kNotFound) continue;
      return Fail(internal::errUnreadable);
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), kPlistTimeLimit);
    Result<std::string> bytes = roots.ReadPlist(ctx, list);
    cancel();
    if (!bytes || bytes->size() > kPlistMaxBytes) return Fail(internal::errUnreadable);
    KESH_ASSIGN_OR_RETURN(json::Document doc, internal::parseJSONObject(*bytes));
    // Leaves the loop, so an empty list for the account also keeps the machine's list from being
    // read.
    if (doc.root().size() == 0) break;
    KESH_ASSIGN_OR_RETURN(internal::Tier tier, internal::tierOf(doc.root()));
    out.vars = std::move(tier.vars);
    out.script = tier.script;
    out.found = true;
    stop = true;
    break;
  }
  return Ok();
}


}  // namespace

namespace internal {

// Sets no address or headers. The source stays empty when the search stopped before an address was
// chosen.
Target OffTarget(std::string_view sentence, std::string_view source) {
  Target t;
  t.Off = std::string(sentence);
  t.Source = std::string(source);
  return t;
}

// Blank text and the words config::IsOff knows count as not set; anything else is on.
bool setOn(std::string_view value) {
  return !TrimSpace(value).empty() && !config::IsOff(value);
}

// Accepts only http and https with a host name; a host part of just ":4318" leaves an empty name
// and fails.
bool usableURL(std::string_view text) {
  std::optional<ParsedURL> u = ParseURL(text);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  return !HostName(u->host).empty();
}

Result<json::Document> parseJSONObject(std::string_view bytes) {
  Result<json::Document> doc = json::Document::Parse(bytes);
  if (!doc || !doc->root().IsObject()) return Fail(errUnreadable);
  return doc;
}

// A missing file is an empty optional, not an error; broken JSON or a root that isn't an object is
// an error.
Result<std::optional<json::Document>> readJSONObject(const std::string& path) {
  KESH_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadOptional(path));
  if (!text) return std::optional<json::Document>();
  KESH_ASSIGN_OR_RETURN(json::Document doc, parseJSONObject(*text));
  return std::optional<json::Document>(std::move(doc));
}

Result<Tier> tierOf(const json::Value& object) {
  Tier tier;
  // A missing or null "env" means no variables, but an "env" of another type makes the whole file
  // unreadable.
  json::Value env = object.GetExact("env");
  if (!env.IsNull()) {
    if (!env.IsObject()) return Fail(errUnreadable);
    env.ForEachMember([&](std::string_view name, json::Value v) {
      // Booleans and numbers become text so that a flag written as true reads like "true". Null,
      // lists and objects are left out without an error.
      if (auto s = v.String()) {
        tier.vars[std::string(name)] = std::string(*s);
      } else if (auto b = v.Bool()) {
        tier.vars[std::string(name)] = *b ? "true" : "false";
      } else if (auto d = v.Double()) {
        tier.vars[std::string(name)] = FormatFloat(*d, 'g', -1, 64);
      }
      return true;
    });
  }
  // Records only that a headers script is configured. The command isn't kept or run;
  // discoverClaude decides whether its absence matters.
  if (auto helper = object.GetExact("otelHeadersHelper").String()) {
    tier.script = !TrimSpace(*helper).empty();
  }
  return tier;
}

Result<Managed> managedTier(const Roots& roots) {
  Managed out;
  bool stop = false;
  KESH_TRY(ManagedPlists(roots, out, stop));
  // A property list with members replaces the managed files altogether; the two are not merged.
  if (stop) return out;

  std::vector<std::string> files = {path::Join(roots.ClaudeManaged, "managed-settings.json")};
  const std::string dropins = path::Join(roots.ClaudeManaged, "managed-settings.d");
  Result<std::vector<fs::DirEntry>> entries = fs::Real().List(dropins);
  // A missing drop-in folder is normal. Any other failure to list it fails the tier, so managed
  // settings are not passed over in silence.
  if (!entries && entries.error().code() != Code::kNotFound) return Fail(errUnreadable);
  if (entries) {
    std::vector<std::string> names;
    for (const fs::DirEntry& e : *entries) {
      if (e.dir || e.name.starts_with(".") || !e.name.ends_with(".json")) continue;
      names.push_back(e.name);
    }
    // Sorting fixes the order in which files override each other, whatever order the listing has.
    // It goes by text: "10-a.json" comes before "9-b.json", so the latter wins.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) files.push_back(path::Join(dropins, n));
  }
  for (const std::string& file : files) {
    KESH_ASSIGN_OR_RETURN(std::optional<json::Document> doc, readJSONObject(file));
    if (!doc) continue;
    KESH_ASSIGN_OR_RETURN(Tier tier, tierOf(doc->root()));
    // Later files replace single variables, not the whole set, so names that only an earlier file
    // has stay in force.
    for (auto& [k, v] : tier.vars) out.vars[k] = std::move(v);
    out.found = true;
    // Once one file names a script the flag stays set; a later file without one doesn't clear it.
    out.script = out.script || tier.script;
  }
  return out;
}

// An undecided result lets Discover go on to Codex; a decided one ends the search, with an address
// or with an Off sentence. User settings are the base, and managed ones are laid over them.
Decision discoverClaude(const Roots& roots) {
  auto decided = [](Target t) { return Decision{std::move(t), true}; };
  Tier user;
  {
    Result<std::optional<json::Document>> doc =
        readJSONObject(path::Join(roots.Home, ".claude/settings.json"));
    if (!doc) return decided(OffTarget(kOffClaudeUnreadable));
    // Without a user file the user tier stays empty, and managed settings alone can still turn
    // traces on.
    if (*doc) {
      Result<Tier> tier = tierOf((*doc)->root());
      if (!tier) return decided(OffTarget(kOffClaudeUnreadable));
      user = std::move(*tier);
    }
  }
  Result<Managed> managed = managedTier(roots);
  if (!managed) return decided(OffTarget(kOffManagedUnreadable));

  Vars vars = user.vars;
  std::set<std::string> managed_names;
  if (managed->found) {
    const Vars& m = managed->vars;
    auto has = [&](std::string_view name) { return m.contains(std::string(name)); };
    auto drop = [&](std::string_view name) { vars.erase(std::string(name)); };
    // A managed general setting takes away the user's more specific one, so
    // that a user cannot point managed telemetry elsewhere.
    if (has(kEndpoint)) drop(kTracesEndpoint);
    if (has(kProtocol)) drop(kTracesProtocol);
    // Managed headers may carry a key, so both of the user's endpoints are dropped along with the
    // user's traces headers. Otherwise that key would go to an address the user chose.
    if (has(kHeaders)) {
      drop(kTracesHeaders);
      drop(kEndpoint);
      drop(kTracesEndpoint);
    }
    // Comes after the drops, so managed endpoints are put in place and not erased. The names are
    // remembered to tell later whether the address was a managed one.
    for (const auto& [k, v] : m) {
      vars[k] = v;
      managed_names.insert(k);
    }
  }

  // Telemetry that isn't enabled is no decision, so the Codex settings still get their turn.
  if (!setOn(Var(vars, "CLAUDE_CODE_ENABLE_TELEMETRY")) || setOn(Var(vars, "OTEL_SDK_DISABLED")) ||
      setOn(Var(vars, "CLAUDE_CODE_TELEMETRY_DISABLED")))
    return {};

  std::string exporter = ToLower(Var(vars, "OTEL_TRACES_EXPORTER"));
  // Here traces were turned away explicitly, so the search ends and Codex isn't tried.
  if (exporter == "none" || exporter == "console") return decided(OffTarget(kOffClaudeSetting));

  // With "grpc" for traces and "http/json" in general, gRPC is used. An empty protocol counts as
  // HTTP, and an unknown one turns traces off.
  std::string protocol = Var(vars, kTracesProtocol);
  if (protocol.empty()) protocol = Var(vars, kProtocol);
  protocol = ToLower(protocol);
  bool grpc = false;
  if (protocol == "grpc") {
    grpc = true;
  } else if (!protocol.empty() && protocol != "http/json" && protocol != "http/protobuf") {
    return decided(OffTarget(kOffProtocol));
  }

  std::string_view from = kTracesEndpoint;
  std::string address = Var(vars, kTracesEndpoint);
  if (address.empty()) {
    from = kEndpoint;
    address = Var(vars, kEndpoint);
    if (address.empty()) return {};
    if (!grpc) {
      while (address.ends_with('/')) address.pop_back();
      address += "/v1/traces";
    }
  }
  // What counts is where the chosen address came from, not whether managed settings exist. A
  // user's address next to unrelated managed settings is still the user's.
  const bool is_managed = managed_names.contains(std::string(from));
  const std::string source(is_managed ? kSourceClaudeManaged : kSourceClaude);
  if (!usableURL(address)) return decided(OffTarget(kOffAddress, source));

  Result<config::OTLPHeaderMap> headers = config::ParseOTLPHeaders(Var(vars, kHeaders));
  Result<config::OTLPHeaderMap> traces = config::ParseOTLPHeaders(Var(vars, kTracesHeaders));
  if (!headers || !traces) return decided(OffTarget(kOffClaudeUnreadable, source));
  // A traces header replaces the general one of the same name; the other general headers stay.
  for (auto& [k, v] : *traces) headers->insert_or_assign(k, std::move(v));

  std::string_view refusal;
  // A script matters only when no fixed headers are set. The refusal is handed on, not returned
  // here, because the owner's own key may still take the script's place.
  if (headers->empty() && (user.script || (managed->found && managed->script))) {
    refusal = kOffScript;
  }
  Target t;
  t.Endpoint = address;
  t.GRPC = grpc;
  t.Headers = std::move(*headers);
  t.Source = source;
  return decided(withKeshKey(std::move(t), is_managed, roots, refusal));
}

// A missing file, exporter table or endpoint leaves the question open, while broken TOML or a
// header that isn't a string ends it with an Off sentence.
Decision discoverCodex(const Roots& roots) {
  auto decided = [](Target t) { return Decision{std::move(t), true}; };
  Result<std::optional<std::string>> text = ReadOptional(roots.CodexConfig);
  if (!text) return decided(OffTarget(kOffCodexUnreadable));
  if (!*text) return {};
  toml::table doc;
  try {
    doc = toml::parse(**text);
  } catch (const std::exception&) {
    return decided(OffTarget(kOffCodexUnreadable));
  }
  const toml::table* exporter = nullptr;
  if (const toml::table* otel = doc["otel"].as_table()) {
    exporter = (*otel)["trace_exporter"].as_table();
  }
  if (exporter == nullptr) return {};
  bool grpc = false;
  // The HTTP table wins when both are present; gRPC is looked at only without it.
  const toml::table* chosen = (*exporter)["otlp-http"].as_table();
  if (chosen == nullptr) {
    chosen = (*exporter)["otlp-grpc"].as_table();
    grpc = true;
  }
  if (chosen == nullptr) return {};
  std::string endpoint;
  if (std::optional<std::string> e = (*chosen)["endpoint"].value<std::string>()) {
    endpoint = std::string(TrimSpace(*e));
  }
  if (endpoint.empty()) return {};
  const std::string source(kSourceCodex);
  if (!usableURL(endpoint)) return decided(OffTarget(kOffAddress, source));

  config::OTLPHeaderMap headers;
  std::string_view refusal;
  if (const toml::table* h = (*chosen)["headers"].as_table()) {
    for (const auto& [name, value] : *h) {
      const std::string* s = value.is_string() ? &value.as_string()->get() : nullptr;
      if (s == nullptr) return decided(OffTarget(kOffCodexUnreadable, source));
      // Nothing here expands variables, so such a value would be sent literally. One of them is
      // enough to refuse the table's headers.
      if (s->find("${") != std::string::npos) refusal = kOffShellVariable;
      headers.insert_or_assign(std::string(name.str()), Secret(*s));
    }
    // Drops the complete headers too, so that no partial set is sent and withKeshKey looks for the
    // owner's key.
    if (!refusal.empty()) headers.clear();
  }
  Target t;
  t.Endpoint = endpoint;
  t.GRPC = grpc;
  t.Headers = std::move(headers);
  t.Source = source;
  return decided(withKeshKey(std::move(t), false, roots, refusal));
}

// Picks the headers for an address in a fixed order: those that came with it, then the owner's key
// from the state folder, then the refusal if there is one, and last no headers at all.
Target withKeshKey(Target target, bool managed, const Roots& roots, std::string_view refusal) {
  if (managed) {
    // Managed addresses never take the owner's own key.
    if (!refusal.empty()) return OffTarget(refusal, target.Source);
    return target;
  }
  if (!target.Headers.empty() && refusal.empty()) return target;
  // Reached when the source gave no headers or gave a refusal. A key file that can't be used turns
  // traces off, even where sending without headers would have been possible.
  Result<std::optional<config::OTLPHeaderMap>> key = config::OTLPHeaders(roots.StateDir);
  if (!key) {
    if (Is(key.error(), config::ErrOTLPHeadersExposed)) {
      return OffTarget(kOffKeyExposed, target.Source);
    }
    return OffTarget(kOffKeyUnreadable, target.Source);
  }
  if (*key && !(*key)->empty()) {
    target.Headers = std::move(**key);
    return target;
  }
  if (!refusal.empty()) return OffTarget(refusal, target.Source);
  return target;
}

bool keyInTheClear(const Target& target) {
  if (target.Headers.empty()) return false;
  std::optional<ParsedURL> u = ParseURL(target.Endpoint);
  if (!u || u->scheme != "http") return false;
  std::string name = HostName(u->host);
  std::string hostport = name.find(':') != std::string::npos ? "[" + name + "]:0" : name + ":0";
  return !config::IsLoopback(hostport);
}

}  // namespace internal

// Only the state folder and the Codex file come from the caller. An empty home folder or account
// name isn't caught here; Discover answers it with an Off target.
Roots ProductionRoots(const std::string& state_dir, const std::string& codex_config) {
  Roots r;
  r.StateDir = state_dir;
  r.Home = platform::HomeDir();
  // Where Claude Code keeps its managed settings files on Linux.
  r.ClaudeManaged = "/etc/claude-code";
  // No managed-preference lists exist on Linux: that tier finds nothing.
  r.ManagedPrefs = "/Library/Managed Preferences";
  // Used as a folder name below the managed preferences, where the account's own list is looked
  // for before the machine's.
  r.Username = platform::AccountName();
  r.CodexConfig = codex_config;
  r.Env = platform::ProcessEnv();
  r.ReadPlist = ReadPlist;
  return r;
}

Target Discover(const Roots& roots) {
  using namespace internal;
  if (roots.StateDir.empty() || roots.Home.empty() || roots.ClaudeManaged.empty() ||
      roots.ManagedPrefs.empty() || roots.Username.empty() || roots.CodexConfig.empty() ||
      !roots.Env || !roots.ReadPlist)
    return OffTarget(kOffLocations);

  Target found;
  // Any own setting ends the search: "off" doesn't fall through to the other sources, and neither
  // does an address that can't be used.
  std::string own = config::OTLPEndpointSetting(roots.Env, roots.StateDir);
  if (!own.empty()) {
    if (config::OTLPOff(own)) return OffTarget(kOffKeshSetting);
    std::optional<ParsedURL> parsed = ParseURL(own);
    if (!parsed || !usableURL(own)) return OffTarget(kOffAddress, kSourceKesh);
    Target t;
    t.Endpoint = WithTracesPath(own, *parsed);
    t.Source = std::string(kSourceKesh);
    found = withKeshKey(std::move(t), false, roots, {});
  } else if (Decision claude = discoverClaude(roots); claude.decided) {
    found = std::move(claude.target);
  } else if (Decision codex = discoverCodex(roots); codex.decided) {
    found = std::move(codex.target);
  }
  // The collector's key never crosses the network in the clear; a collector
  // on this machine over http keeps working.
  if (found.Off.empty() && keyInTheClear(found)) return OffTarget(kOffUnencrypted, found.Source);
  // When no source decided, this is still the empty target, with neither an address nor an Off
  // sentence, which means that nobody asked for traces.
  return found;
}

}  // namespace kesh::otelexport
