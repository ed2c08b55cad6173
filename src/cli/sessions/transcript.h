#pragma once
// `kesh transcript` / `kesh log`: a session's transcript as one stream (main
// agent and helpers in the engine's order), its counts, one cut payload
// fetched whole, and a live follow. Read through a one-time engine in the
// verb's own process; the daemon is never asked.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/flags.h"
#include "cli/common/terminal.h"
#include "wire/transcript.h"

namespace kesh::cli {

// The flags of kesh transcript: its parser's definitions, which the
// verb table lists.
struct TranscriptFlags {
  int64_t* from;
  int64_t* limit;
  bool* follow;
  bool* as_json;
  bool* utc;
  bool* count;
  std::string* fetch;
  bool* full;
};
TranscriptFlags DefineTranscriptFlags(FlagSet& flags);

int RunTranscript(const std::vector<std::string>& args);

// Flags may stand after the session: every "-" argument moves, in order,
// ahead of the others; --from, --limit and --fetch written without "=" take
// the next argument with them.
std::vector<std::string> Reorder(const std::vector<std::string>& args);

// Line breaks as " ⏎ ", tabs as blanks, trimmed.
std::string OneLine(std::string_view s);


// The text forms; each line ends with a line feed. PrintEvent writes the
// event's own line; PrintEvents writes each unwatched stretch once, above the
// first event in it, and none that `named` holds (the stretch named last,
// kept across calls by a caller that prints in batches; may be null).
std::string PrintEvent(const wire::TxEvent& e);
std::string NotSeenLine(const wire::BlindRef& b);
std::string PrintEvents(std::span<const wire::TxEvent> events, std::optional<wire::BlindRef>* named = nullptr);
std::string PrintPage(const wire::TranscriptPage& p);

using FetchFn = std::function<Result<wire::FetchResult>(const wire::TranscriptRequest&)>;
using TailFn = std::function<Result<wire::Tail>(const std::string& session, int64_t from)>;

// How FillFull asks for a payload: slices of `slice` bytes, at most
// `requests` of them.
struct FillBounds {
  int64_t slice = 1 << 20;
  int requests = 512;
};
// Puts the whole payload in place of every cut one of the page. A payload
// whose fetch fails stays as it was; one still cut after the last request
// keeps its mark, full size and reference over the bytes gathered.
void FillFull(const FetchFn& fetch, wire::TranscriptPage& page, const FillBounds& bounds = {});

struct FollowSeams {
  Duration tick = 500 * kMillisecond;
  // Where SIGINT and SIGTERM arrive; below 0 the follow takes them itself
  // (from the signal gate).
  int signal_fd = -1;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};
// Prints what the tail gives each tick until the session ends (exit 0 with
// the end line), a signal comes (exit 0, no end line) or a look fails (1).
int FollowTranscript(const TailFn& tail, const std::string& session, int64_t from, bool as_json,
                     const FollowSeams& seams = {});

}  // namespace kesh::cli
