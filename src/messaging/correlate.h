#pragma once
// Delivery evidence from the addressee's own transcript. A runtime's
// receipt says at most that a message passed its gate; the transcript shows
// whether the model was given the question ("kesh-msg:<id>" in a user-side
// event) and whether it went on talking once its turn was over. Correlate
// records both as ordinary thread lines — a receipt with source
// "transcript", and an answer with evidence "transcript" that carries no
// words, since only the agent can say which part of its talk was the
// answer — through the threads' locked append, so it interleaves safely
// with asks, replies and mark-read in other processes.
//
// It keeps no state: every pass starts from the thread files, and a message
// that has a transcript receipt or any answer is not given a second one.
// Every failure is silent and leaves the thread as it was, for the next pass.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "messaging/threads.h"
#include "wire/topics_runs.h"
#include "wire/transcript.h"

namespace kesh::messaging {

// Messages asked longer ago than this are no longer looked for.
inline constexpr Duration kCorrelateHorizon = 24 * kHour;
// The search starts this long before the message was asked.
inline constexpr Duration kCorrelateLead = 120 * kSecond;
// A turn with no user event after it counts as over once the transcript has
// been quiet this long.
inline constexpr Duration kTurnQuiet = 90 * kSecond;

inline constexpr std::string_view kTranscriptReceiptSentence =
    "Kesh found this question in the session's own transcript";

struct TranscriptEvents {
  std::vector<wire::TxEvent> events;  // in order
  Time newest{};                      // of the whole transcript; zero: unknown
};

// What correlation needs of the engine: a session's transcript events from
// the first one at or after from.
class Transcripts {
 public:
  virtual ~Transcripts() = default;
  [[nodiscard]] virtual Result<TranscriptEvents> Events(std::string_view session,
                                                        Time from) = 0;
};

// Every agent thread, then every legacy mission thread. Nothing without a
// threads folder or without transcripts.
void Correlate(const Threads& threads, Transcripts* transcripts, Time now);

// One folded message of the thread whose identity (agent id, agent, or only
// the mission) is given.
void CorrelateOne(const Threads& threads, Transcripts& transcripts, const wire::Message& m,
                  Time now, const Entry& identity);

struct ReplyFound {
  std::optional<wire::MessageAnswer> answer;  // by is left for the caller
  bool settled = false;
};

// The agent's reply in the events after the marker event: its first
// non-blank assistant text gives the time and sequence number, every such
// text adds its bytes. Settled at the first user event, else once newest is
// kTurnQuiet before now.
ReplyFound ReplyAfter(std::span<const wire::TxEvent> events, Time newest, Time now);

}  // namespace kesh::messaging
