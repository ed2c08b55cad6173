#pragma once
// The map step of a repository's agent map: a coding runtime is asked, as
// one JSON object, how the declared agents work together (hand-offs,
// approvals by the owner, prohibited routes), every relation citing lines
// of the files it was shown; an answer that breaks a rule is refused with
// one sentence and asked for once more; an accepted one becomes the Map of
// map.json, with resolved, hashed citations, ranks and diagnostics. Pure
// steps over the runner given; no state; safe for concurrent use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentmap/facts.h"
#include "agentmap/records.h"
#include "agentmap/roster.h"
#include "agentmap/runner.h"
#include "agentmap/walk.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "runtimes/choice.h"
#include "wire/topics_maps.h"

namespace kesh::agentmap {

inline constexpr size_t kMaxMapAgents = 128;
inline constexpr size_t kMaxMapRelations = 512;
inline constexpr size_t kMaxCitations = 8;
inline constexpr size_t kMaxSummaryBytes = 480;
inline constexpr size_t kMaxLabelBytes = 256;
inline constexpr size_t kPurposeBytes = 200;

inline constexpr std::string_view kMapRefusedTwice = "the runtime's map was refused twice: ";
inline constexpr std::string_view kNothingToAuthor =
    "this repository declares no agents \u2014 nothing to author";

// A citation as the model writes it.
struct AuthoredSource {
  std::string path;
  int64_t start_line = 0;
  int64_t end_line = 0;  // 0: the same as start_line
  std::string content_sha256;
};
KESH_JSON_RECORD(AuthoredSource,
    KESH_F(path, "path"),
    KESH_F(start_line, "start_line"),
    KESH_F(end_line, "end_line"),
    KESH_F(content_sha256, "content_sha256", json::kOmitEmpty));

struct AuthoredAgent {
  std::string id;
  std::string summary;
  std::vector<AuthoredSource> sources;
};
KESH_JSON_RECORD(AuthoredAgent,
    KESH_F(id, "id"),
    KESH_F(summary, "summary"),
    KESH_F(sources, "sources"));

struct AuthoredOwner {
  std::string summary;
  std::vector<AuthoredSource> sources;
};
KESH_JSON_RECORD(AuthoredOwner,
    KESH_F(summary, "summary"),
    KESH_F(sources, "sources"));

struct AuthoredEdge {
  std::string from;
  std::string to;
  std::string kind;
  std::string label;
  std::vector<AuthoredSource> sources;
};
KESH_JSON_RECORD(AuthoredEdge,
    KESH_F(from, "from"),
    KESH_F(to, "to"),
    KESH_F(kind, "kind"),
    KESH_F(label, "label"),
    KESH_F(sources, "sources"));

struct AuthoredNote {
  std::string code;
  std::string message;
  std::vector<AuthoredSource> sources;
};
KESH_JSON_RECORD(AuthoredNote,
    KESH_F(code, "code"),
    KESH_F(message, "message"),
    KESH_F(sources, "sources"));

// The model's answer.
struct Authored {
  std::vector<AuthoredAgent> agents;
  std::optional<AuthoredOwner> owner_node;
  std::vector<AuthoredEdge> relations;
  std::vector<AuthoredNote> diagnostics;
};
KESH_JSON_RECORD(Authored,
    KESH_F(agents, "agents"),
    KESH_F(owner_node, "owner_node"),
    KESH_F(relations, "relations"),
    KESH_F(diagnostics, "diagnostics"));

// "owner:" + the repository id.
std::string OwnerID(std::string_view repository_id);

// The validated map of the runtime's answer, asked through run. An empty
// roster fails with kNothingToAuthor and asks nothing; runner errors come
// back unchanged; two refusals fail with kMapRefusedTwice and the second.
[[nodiscard]] Result<Map> Author(const Context& ctx, const Runner& run,
                                 const runtimes::Choice& choice, std::string_view repository_id,
                                 const std::vector<RosterEntry>& roster, const Closure& closure,
                                 const Facts& facts, const Clock& clock = SystemClock());

std::string Prompt(std::string_view repository_id, const Facts& facts);

// The map of an accepted answer (map_revision, generated_at, generator and
// corrections left empty), or a refusal: an error whose text is one
// sentence for the model.
[[nodiscard]] Result<Map> Validate(std::string_view repository_id,
                                   const std::vector<RosterEntry>& roster, const Closure& closure,
                                   const Facts& facts, const Authored& answer);

// The files read, by path, to their text.
using filesByPath = std::map<std::string, const std::string*, std::less<>>;

// The citations with their paths cleaned and their lines hashed, or the
// refusal naming where.
[[nodiscard]] Result<std::vector<wire::RepositoryMapSource>> resolveSources(
    const filesByPath& files, const std::vector<AuthoredSource>& citations,
    std::string_view where);

// At most 480 bytes of the text, cut after a sentence where it can be.
std::string clipSummary(std::string_view text);
// The text in double quotes, escaped as Quote escapes it (base/strconv.h).
std::string quote(std::string_view text);
// Every node's rank: its layer over the non-prohibited relations, a cycle
// sharing one.
void rank(Map& map);

}  // namespace kesh::agentmap
