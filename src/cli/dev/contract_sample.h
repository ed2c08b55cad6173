#pragma once
// `kesh contract-sample [2b | messages | runs]`: prints one fixed sample
// document of the app contract, for the people who lay out and test the
// desktop app without a daemon. The data is literal, but every field the
// daemon derives (classes, freshness, review, producers, idle status and
// visibility, message states, observation words, plan joins, ETA lines) is
// derived here by the daemon's own operations, at fixed UTC instants, so the
// bytes are the same on every run and in every zone.
//
// Reads no state folder, opens no socket. The samples are plain values;
// building one sets the outputs rows' zone for its duration, so build them
// from one thread.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "wire/snapshot.h"
#include "wire/topics_runs.h"
#include "wire/transcript.h"

namespace kesh::cli {

// The verb: 0 when a document was printed, 2 for an unknown sample or a
// flag, 1 when a sample's own data was refused or encoding failed.
int RunContractSample(const std::vector<std::string>& args);

// The "2b" document: a snapshot line's data with the agents and outputs
// topics, and one of each transcript reply.
struct Sample2bDoc {
  std::string type = "snapshot";
  Time at;
  wire::Snapshot data;
  wire::TranscriptPage transcript_page;
  wire::TranscriptEvent transcript_event;
  wire::TranscriptFollowStatus transcript_follow_status;
  wire::TranscriptFollowEnded transcript_follow_ended;
  wire::FetchResult fetch_result;
};

// Each fails only when one of the daemon's operations refuses the sample's
// own data; the error's text is the sentence to stop with.
[[nodiscard]] Result<Sample2bDoc> Sample2b();
[[nodiscard]] Result<wire::Messages> SampleMessages();
[[nodiscard]] Result<wire::Runs> SampleRuns();

// The JSON text of a sample: two-space indents, the HTML characters and
// U+2028/U+2029 escaped, one trailing newline.
[[nodiscard]] Result<std::string> IndentedText(const Sample2bDoc& doc);
[[nodiscard]] Result<std::string> IndentedText(const wire::Messages& doc);
[[nodiscard]] Result<std::string> IndentedText(const wire::Runs& doc);

}  // namespace kesh::cli
