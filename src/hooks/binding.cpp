/*
 * Tries the sources of an agent name in a fixed order and stops at the first that gives a
 * non-blank one. The chosen name is then looked up in the governing declarations file, and a match
 * adds purpose, owner, charter and wrapper to the Bind. The transcript source reads a bounded
 * prefix, splits it into lines and decodes only those holding a marker string. Failures along the
 * way count as no answer from that source, so resolution moves on to the next rule.
 */
#include "hooks/binding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/strings.h"
#include "base/time.h"

namespace kesh::hooks {
namespace {

// The transcript record shape the agent lookup reads; other keys are ignored.
struct IdentifyInput {
  std::string agent;
};
KESH_JSON_RECORD(IdentifyInput, KESH_F(agent, "agent"));

struct ContentItem {
  std::string type;
  std::string name;
  IdentifyInput input;
};
KESH_JSON_RECORD(ContentItem, KESH_F(type, "type"), KESH_F(name, "name"),
                 KESH_F(input, "input"));

struct AgentLineMessage {
  std::vector<ContentItem> content;
};
KESH_JSON_RECORD(AgentLineMessage, KESH_F(content, "content"));

// One shape serves both records: an agent-setting line fills agentSetting, an assistant line fills
// message, and the other field stays empty.
struct AgentLine {
  std::string type;
  std::string agentSetting;
  AgentLineMessage message;
};
KESH_JSON_RECORD(AgentLine, KESH_F(type, "type"), KESH_F(agentSetting, "agentSetting"),
                 KESH_F(message, "message"));

// The first max bytes of a regular file. The path comes from a hook payload,
// so a FIFO or device is refused instead of blocking the session's start.
std::optional<std::string> ReadRegularPrefix(const std::string& path, size_t max) {
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once, so the type check below
  // gets its turn.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  // Checks the open descriptor, not the path, so the file tested is the file read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(max, '\0');
  size_t got = 0;
  while (got < max) {
    const ssize_t n = ::read(fd, out.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, and whatever was read so far is returned.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// Leaves Rule, Name, Note and Env alone; those belong to the caller.
void DescribeFrom(Bind& b, const AgentEntry& e, const std::string& config_path) {
  b.ConfigPath = config_path;
  b.Purpose = e.purpose;
  b.Kind = NormaliseKind(e.kind);
  b.OwnerID = e.owner.id;
  b.OwnerDisplay = e.owner.display;
  b.OwnerType = OwnerTypeOf(e);
  if (std::string_view ref = TrimSpace(e.charter.ref); !ref.empty()) {
    b.CharterRef = std::string(ref);
    CharterStamp stamp = CharterVersion(config_path, e);
    b.CharterVersion = std::move(stamp.version);
    b.CharterState = std::move(stamp.state);
  }
  // The test is on the raw text, so an unparsable wake time such as "soon" still produces a
  // wrapper, with next_wake_at left empty.
  if (!e.wrapper.schedule.empty() || !e.wrapper.next_wake_at.empty()) {
    BindWrapper w;
    w.schedule = e.wrapper.schedule;
    if (Result<Time> t = ParseRFC3339(TrimSpace(e.wrapper.next_wake_at))) {
      w.next_wake_at = FormatRFC3339(*t);
    }
    b.Wrapper = std::move(w);
  }
}

// Fills b from the governing file's first agent named b.Name, if any.
void Describe(Bind& b, const std::optional<GoverningFile>& g) {
  if (!g) return;
  for (const AgentEntry& e : Declared(g->file)) {
    // b.Name has to be set and trimmed before this runs. It keeps the caller's spelling: Reviewer
    // matches a declared reviewer and stays Reviewer. With no match the name still binds, only
    // undescribed.
    if (EqualFold(TrimSpace(e.name), b.Name)) {
      DescribeFrom(b, e, g->path);
      return;
    }
  }
}

}  // namespace

Bind ResolveWith(const std::string& cwd, std::string_view runtime_agent,
                 const std::string& transcript_path, const platform::EnvLookup& env) {
  const std::optional<GoverningFile> governing = FindConfig(cwd);
  const std::string runtime(TrimSpace(runtime_agent));
  // An empty lookup function is treated like an unset variable, and a blank value ends up the same
  // way after trimming.
  std::optional<std::string> env_raw = env ? env("KESH_AGENT") : std::nullopt;
  const std::string env_agent(TrimSpace(env_raw.value_or("")));

  Bind b;
  if (!runtime.empty()) {
    b.Rule = kRuleRuntime;
    b.Name = runtime;
    // Reviewer in the environment agrees with the flag reviewer, so neither note nor Env is set.
    if (!env_agent.empty() && !EqualFold(env_agent, runtime)) {
      b.Note = "bound as " + runtime + " (the runtime's --agent flag); the environment said " +
               env_agent + " and was ignored";
      b.Env = env_agent;
    }
    Describe(b, governing);
    return b;
  }
  if (TranscriptAgent t = AgentFromTranscript(transcript_path); !t.empty()) {
    b.Rule = kRuleTranscript;
    b.Name = t.name;
    b.Note = TranscriptNote(t.source);
    Describe(b, governing);
    return b;
  }
  if (!env_agent.empty()) {
    b.Rule = kRuleEnv;
    b.Name = env_agent;
    Describe(b, governing);
    return b;
  }
  if (governing) {
    std::span<const AgentEntry> declared = Declared(governing->file);
    // Two or more declarations give no ground for choosing one, so the session falls through to
    // ad-hoc.
    if (declared.size() == 1 && !TrimSpace(declared[0].name).empty()) {
      b.Rule = kRuleRepoConfig;
      b.Name = std::string(TrimSpace(declared[0].name));
      DescribeFrom(b, declared[0], governing->path);
      return b;
    }
  }
  b.Rule = kRuleAdhoc;
  return b;
}

TranscriptAgent AgentFromTranscript(const std::string& path) {
  if (TrimSpace(path).empty()) return {};
  std::optional<std::string> head = ReadRegularPrefix(path, kTranscriptAgentScanBytes);
  if (!head) return {};
  TranscriptAgent identify;
  std::string_view rest = *head;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // npos + 1 wraps to 0 and would hand back the same text for ever, so a last line without a
    // newline has to empty rest explicitly.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    TranscriptAgent a = AgentFromLine(line);
    if (a.empty()) continue;
    // An agent setting ends the scan at once; an identify call is only held, since a setting may
    // still follow.
    if (a.source == kSourceAgentSetting) return a;
    if (identify.empty()) identify = std::move(a);
  }
  return identify;
}

TranscriptAgent AgentFromLine(std::string_view line) {
  // A cheap text search spares most lines the JSON decoding. Passing it proves little, as the
  // marker may sit in ordinary text, so the decoded fields are checked again below.
  if (!Contains(line, "\"agent-setting\"") && !Contains(line, "mcp__kesh__identify")) return {};
  Result<AgentLine> rec = json::Decode<AgentLine>(line);
  if (!rec) return {};
  // A blank agent setting does not return here but falls through to the content scan.
  if (rec->type == kSourceAgentSetting) {
    if (std::string_view name = TrimSpace(rec->agentSetting); !name.empty()) {
      return {std::string(name), std::string(kSourceAgentSetting)};
    }
  }
  for (const ContentItem& item : rec->message.content) {
    if (item.type != "tool_use" || item.name != "mcp__kesh__identify") continue;
    if (std::string_view name = TrimSpace(item.input.agent); !name.empty()) {
      return {std::string(name), std::string(kSourceIdentify)};
    }
  }
  return {};
}

std::string TranscriptNote(std::string_view source) {
  if (source == kSourceIdentify) {
    return "bound from the identify call recorded in this session's transcript";
  }
  return "bound from the agent setting recorded in this session's transcript";
}

Declaration BuiltInDeclaration(const builtins::Agent& b, std::string_view plugin_dir,
                               std::string_view scope) {
  Declaration d;
  d.Name = std::string(b.Name);
  d.Purpose = std::string(b.Purpose);
  d.Kind = std::string(b.Kind);
  d.CharterRef = b.CharterIn(plugin_dir);
  // Copies CharterRef, so it has to come after the line that sets it. Owner, version and state
  // stay empty.
  d.DeclaredIn = d.CharterRef;
  d.Scope = std::string(scope);
  return d;
}

}  // namespace kesh::hooks
