#pragma once
// An agent's flow chart, flowchart.json: the records and their canonical
// file form, structural validation, and small questions asked of a chart.
// Charts are plain values; every function here is pure and safe for
// concurrent use.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace kesh::flowchart {

// The format a chart is written in today; 1 is the older one.
inline constexpr int64_t CurrentFormat = 2;

struct Node {
  std::string ID;
  std::string Kind;  // start, end, step, gate, outcome or note
  std::string Label;
  std::string LabelSuffix;
  std::string Sub;
  std::string Detail;
  std::string Verdict;
  std::string VerdictLevel;  // good, warn or unknown
  std::string Anchor;        // on a note: the node it belongs to
  std::string More;
  std::string Stage;
};
KESH_JSON_RECORD(Node,
    KESH_F(ID, "id"),
    KESH_F(Kind, "kind"),
    KESH_F(Label, "label"),
    KESH_F(LabelSuffix, "label_suffix", json::kOmitEmpty),
    KESH_F(Sub, "sub", json::kOmitEmpty),
    KESH_F(Detail, "detail", json::kOmitEmpty),
    KESH_F(Verdict, "verdict", json::kOmitEmpty),
    KESH_F(VerdictLevel, "verdict_level", json::kOmitEmpty),
    KESH_F(Anchor, "anchor", json::kOmitEmpty),
    KESH_F(More, "more", json::kOmitEmpty),
    KESH_F(Stage, "stage", json::kOmitEmpty));

struct Edge {
  std::string From;
  std::string To;
  std::string Label;
  std::string Kind;  // empty, or "mode" for an alternate path
};
KESH_JSON_RECORD(Edge,
    KESH_F(From, "from"),
    KESH_F(To, "to"),
    KESH_F(Label, "label", json::kOmitEmpty),
    KESH_F(Kind, "kind", json::kOmitEmpty));

// One stamped source file. Path is relative to the repository root,
// "kesh-protocol:" and a path inside the rulebook plugin, or (legacy, or
// outside both) absolute.
struct Source {
  std::string Path;
  std::string SHA256;   // of the text without its contract block
  std::string Version;  // the governing skill's rules version
};
KESH_JSON_RECORD(Source,
    KESH_F(Path, "path"),
    KESH_F(SHA256, "sha256"),
    KESH_F(Version, "version", json::kOmitEmpty));

struct Chart {
  std::string Agent;
  std::string Title;
  std::string GeneratedBy;
  std::string GeneratedAt;  // UTC, whole seconds, "Z"
  int64_t Format = 0;       // 0: not stated (see EffectiveFormat)
  std::vector<Source> Sources;
  std::string Profile;
  std::vector<Node> Nodes;  // written null when empty
  std::vector<Edge> Edges;  // written null when empty
};
KESH_JSON_RECORD(Chart,
    KESH_F(Agent, "agent"),
    KESH_F(Title, "title"),
    KESH_F(GeneratedBy, "generated_by", json::kOmitEmpty),
    KESH_F(GeneratedAt, "generated_at", json::kOmitEmpty),
    KESH_F(Format, "format", json::kOmitEmpty),
    KESH_F(Sources, "sources", json::kOmitEmpty),
    KESH_F(Profile, "profile", json::kOmitEmpty),
    KESH_F(Nodes, "nodes"),
    KESH_F(Edges, "edges"));

// One lint finding: Node is the node's id, an edge as "from→to", or empty
// for the chart as a whole.
struct Finding {
  std::string Node;
  std::string Rule;
  std::string Message;
};

// The first structural fault, as one sentence (kInvalidArgument), or Ok.
[[nodiscard]] Status Validate(const Chart& chart);

// Format when stated; otherwise 2 when any node has a non-blank More or
// Stage, else 1.
int64_t EffectiveFormat(const Chart& chart);

// The canonical file form: two-space indentation and one final newline.
// Fails only with the JSON encoder's error.
[[nodiscard]] Result<std::string> MarshalIndent(const Chart& chart);
// A chart file's JSON; unknown keys are ignored.
[[nodiscard]] Result<Chart> Parse(std::string_view bytes);

// A purpose sentence without a leading agent name and its separator
// ("Reviewer — reads diffs" → "reads diffs"); empty when it was only the name.
std::string StripAgentPrefix(std::string_view agent, std::string_view purpose);

bool IsGate(const Node& node);
bool IsStep(const Node& node);
int Gates(const Chart& chart);
int Steps(const Chart& chart);

}  // namespace kesh::flowchart
