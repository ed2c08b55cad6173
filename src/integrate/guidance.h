#pragma once
// The guidance block in each runtime's user-wide instruction file
// (~/.claude/CLAUDE.md, ~/.codex/AGENTS.md): five habits that make an
// agent's work visible to its owner and one line per built-in agent,
// stamped with the text's revision and the time it was written. Also takes
// away the retired mission command files an earlier release left, unless
// somebody edited them. Everything outside the block stays as the user
// wrote it; the files are rewritten in place. Every call reads afresh;
// safe for concurrent use on different homes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace kesh::integrate {

// What the block says of one file.
struct GuidanceStamp {
  std::string runtime;  // "Claude Code" or "Codex"
  std::string path;
  std::string rev;   // the revision in the file's stamp, or empty
  Time written{};    // the stamp's time, or the zero time
  bool present = false;  // the file holds a begin marker
  bool current = false;  // rev is this program's revision
};

// What an install, description or removal did to one file. For the retired
// command files `wrote` means the file was removed.
struct GuidanceResult {
  std::string runtime;
  std::string path;
  bool wrote = false;
  std::string skipped;  // why nothing was done
  std::optional<Error> err;
  std::string would;  // the dry-run sentence
};
using CommandsResult = GuidanceResult;

// The whole block as made at start (both markers and the final "\n", no
// stamp line), and the first twelve hex digits of its SHA-256.
const std::string& GuidanceBody();
std::string GuidanceRevision();

// One per runtime, Claude Code first.
std::vector<GuidanceStamp> GuidanceStamps(std::string_view home);
// Puts the block at the end of each runtime's file, stamped now; an
// unchanged file is not written. A missing runtime folder is skipped.
std::vector<GuidanceResult> InstallGuidance(std::string_view home,
                                            const Clock& clock = SystemClock());
// What InstallGuidance would do at now, in `would`; changes nothing.
std::vector<GuidanceResult> DescribeGuidance(std::string_view home, Time now);
// One result for each file that holds a block: taken out (wrote), left
// because it was edited or lost its end marker (skipped, a sentence naming
// the file), or a failed rewrite (err); empty when no file held a block.
// Only the block and the blank line before it go; every other byte stays.
std::vector<GuidanceResult> UninstallGuidance(std::string_view home);

// The retired mission command files: removed when untouched, else left as
// the owner's. Install and uninstall differ only in the sentence of a
// removal; the description changes nothing.
std::vector<CommandsResult> InstallCommands(std::string_view home);
std::vector<CommandsResult> DescribeCommands(std::string_view home);
std::vector<CommandsResult> UninstallCommands(std::string_view home);

namespace internal {

// The document with its guidance block taken out, and with it put in at
// the end stamped now (a current stamp keeps its time).
std::string RemoveGuidance(std::string_view doc);

enum class GuidanceBlock { kNone, kIntact, kEdited, kOpen };
// Whether doc holds a block, and whether it is as an install wrote it (its
// stamp's revision is the hash of the rest of it) or lost its end marker.
GuidanceBlock GuidanceBlockOf(std::string_view doc);
std::string UpsertGuidance(std::string_view doc, Time now);

// For tests: the texts an earlier release wrote into the Claude Code and
// Codex command files (none for a file it never wrote), while it lives.
class ScopedRetiredTexts {
 public:
  ScopedRetiredTexts(std::optional<std::string> claude, std::optional<std::string> codex);
  ~ScopedRetiredTexts();
  ScopedRetiredTexts(const ScopedRetiredTexts&) = delete;
  ScopedRetiredTexts& operator=(const ScopedRetiredTexts&) = delete;
};

}  // namespace internal

}  // namespace kesh::integrate
