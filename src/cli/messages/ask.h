#pragma once
// `kesh ask <agent> "<question>"`: the owner's question sent into the live
// session working as that agent, over the session's own channel. The ask
// itself is messaging::PerformAsk; this is the command around it: the view
// of the machine's agents and sessions it is resolved against (the running
// daemon's, else one built in this process), placing the asker's checkout
// so a bare name means that checkout's agent, and the printing. It writes
// nothing itself. The printers, HumanSince, WarnTrailingFlags and
// LocalSnapshot serve the other owner verbs too.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"
#include "base/json_record.h"
#include "base/time.h"
#include "messaging/ask.h"
#include "repos/checkout_resolver.h"
#include "wire/snapshot.h"

namespace kesh::cli {

// Where the printers write.
struct AskStreams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The pauses before each of the six tries to place the asker's folder: 10 s
// in all.
inline const std::vector<Duration> kPlaceWaits = {
    Duration{}, 500 * kMillisecond, kSecond, 2 * kSecond, 3 * kSecond, 3500 * kMillisecond};
// In a test program only: a duration that replaces every non-zero pause.
inline constexpr std::string_view kTestPlacePauseEnv = "KESH_TEST_ASK_PLACE_PAUSE";

using AskSendFn = std::function<messaging::AskOutcome(const messaging::AskRequest&)>;
using PlaceFn = std::function<outputs::CheckoutPlace(const std::string& folder)>;

struct PlaceSeams {
  std::vector<Duration> waits = kPlaceWaits;
  PlaceFn place;                          // outputs::PlaceWorkingRepository when unset
  std::function<void(Duration)> sleep;    // the thread sleeps when unset
  std::FILE* err = stderr;                // where the waiting note goes
};

// The placing seams of this process: kPlaceWaits, shortened in a test
// program by kTestPlacePauseEnv.
PlaceSeams ProcessPlaceSeams();

// Whether the word is an agent id: trimmed, lower-cased, it begins "agt_".
bool NamesItsRecord(std::string_view agent);

// The request with the scope of the folder's repository (empty for a folder
// in no checkout), and true; the request unchanged and false when the
// folder could not be placed.
std::pair<messaging::AskRequest, bool> AskRequestFor(const std::string& folder,
                                                     messaging::AskRequest req,
                                                     const PlaceFn& place = {});

// Sends req at once when it names its agent's record; otherwise places the
// folder first, trying up to six times. The outcome and whether send was
// called (false only when the folder was never placed).
std::pair<messaging::AskOutcome, bool> AskWithPlacedScope(const std::string& folder,
                                                          const messaging::AskRequest& req,
                                                          const AskSendFn& send,
                                                          const PlaceSeams& seams = {});

// One note on err when a word of the question is one of the set's flags
// written "--name" or "-name"; the question is sent as it is either way.
void WarnTrailingFlags(const FlagSet& fs, std::string_view question, std::FILE* err = stderr);

// Prints the JSON of v indented by two spaces, or "kesh ask: <error>" on
// standard error when it does not encode.
void PrintEncoded(const Result<std::string>& json, const AskStreams& s = {});
template <class T>
void PrintJSON(const T& v, const AskStreams& s = {}) {
  PrintEncoded(json::Encode(v, json::Options::Indented("", "  ")), s);
}

void PrintRefs(const std::vector<wire::MessageRef>& refs, const AskStreams& s = {});
// The addressee on out; a refusal (and the candidates or the last run) on
// err. now dates the last run.
void PrintResolution(const messaging::Resolution& r, Time now, const AskStreams& s = {});
void PrintDelivery(const messaging::Delivery& d, const std::optional<messaging::Receipt>& receipt,
                   std::string_view thread, const AskStreams& s = {});

// "less than a minute", "<m>m", "<h>h" under 48 hours, else "<d>d".
std::string HumanSince(Duration d);


struct AskSnapshotBounds {
  Duration dial = 2 * kSecond;
  Duration exchange = 30 * kSecond;
  size_t line_cap = 4 * 1024 * 1024;
};
// The agents and sessions topics of the daemon's snapshot; none when the
// daemon does not answer with a sessions topic.
std::optional<wire::Snapshot> AskSnapshot(const std::string& socket,
                                          const AskSnapshotBounds& bounds = {});

// The verb: 0 sent, 1 not sent or no addressee, 2 usage.
int RunAsk(const std::vector<std::string>& args);

}  // namespace kesh::cli
