#pragma once
// Sessions the engine's scan found in the runtimes' transcript trees, and
// dropping the transcript sessions whose transcript went away.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "registry/model.h"

namespace kesh::registry {

// A sub-agent thread found in a transcript.
struct DiscoveredThread {
  std::string Type, ID, Brief;
  Time StartedAt, LastWrite;
};

// One session found in a transcript; one without a NativeID is ignored.
struct Discovered {
  std::string Runtime;  // "claude_code" or "codex"
  std::string NativeID;
  std::string Cwd, Model;
  Time StartedAt, LastWrite, LastConvAt, LimitHitAt;
  std::string Brief, BriefSource;  // "title" or "first_prompt"
  std::string Agent, AgentSource;  // "identify" or the agent setting
  std::vector<DiscoveredThread> Threads;

  // The session's id on machine (SessionID), kept with what it was made of
  // and made again only when that moved: a scan asks for every found file's
  // more than once. Not for concurrent use.
  const std::string& IDOn(std::string_view machine) const;
  mutable std::string id_on_, id_of_;  // id_of_: "machine|runtime|native"
};

// The source id of a runtime's transcript tree ("transcripts:codex").
std::string TranscriptSource(const std::string& runtime);

// Deletes the transcript sessions the scan did not find, active since
// before, whose source the scan could read (every source when readable is
// absent; an unlisted one counts as unreadable). An empty scan drops none.
void DropOrphans(State& st, const std::vector<Discovered>& found, Time before,
                 const std::optional<std::map<std::string, bool>>& readable);

}  // namespace kesh::registry

namespace kesh::registry {

// Applies the scan's discoveries to the working state, marking a session
// only when one of its transcript facts changed and a thread only when it
// changed, so a scan that brings nothing new writes nothing. The daemon's
// own sessions are not taken from transcripts.
void ApplyTranscripts(State& st, const std::vector<Discovered>& found, Time now);

}  // namespace kesh::registry
