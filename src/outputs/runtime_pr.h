#pragma once
// Pull requests that Claude Code itself reports on a shell call's result.
// The note is trusted only when the command really runs `gh pr create`, the
// address appears in the call's own output, and a saved output is read only
// when it is a plain file of bounded size directly in the folder the note
// names. Pure functions over one event (the saved output is read from disk),
// safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outputs/state/records.h"
#include "wire/transcript.h"

namespace kesh::outputs {

// The largest saved output read.
inline constexpr int64_t kMaxPersistedOutput = 8 * 1024 * 1024;

// The "pull_request" row the note proves, without its ID; none when a rule
// fails. creates and understood are the command's create analysis.
std::optional<Detected> RuntimePRRow(std::string_view session, std::string_view thread, std::string_view folder,
                                     std::string_view tool, const wire::TxEvent& event, std::string_view command,
                                     const wire::TxResult* result, int creates, bool understood);

// The saved output the note names, when it may be read.
std::optional<std::string> PersistedOutput(const wire::TxRuntimePR& note);
// At most 8 MiB from fd; none on a read error or more.
std::optional<std::string> ReadPersisted(int fd);
// The number of different lower-cased normal forms among the addresses.
size_t FoldedCount(const std::vector<std::string>& addresses);

}  // namespace kesh::outputs
