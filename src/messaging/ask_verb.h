#pragma once
// The daemon's answer to the app's "ask" request: the owner's message carried
// into the addressed session by PerformAsk, and its outcome written as the
// ask result the socket server sends back.
//
// Install on the socket server at daemon start-up:
//   server.HandleOnce("ask", server::AskAction(messaging::AskHandler(state_dir, read_topics)));
// where read_topics gives the live agents and sessions topics of the last
// build (an error's text becomes the result's error). Safe for concurrent
// use: each call is one attempt on the calling thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "messaging/late_receipts.h"
#include "wire/commands/ask.h"
#include "wire/snapshot.h"
#include "wire/topics_runs.h"
#include "wire/topics_sessions.h"

namespace kesh::messaging {

// How long the daemon's ask keeps listening for the session's receipt,
// after it has answered.
inline constexpr Duration kAskReceiptWait = 3 * kSecond;

// The result's receipt when the frame was written to the session's socket
// and no receipt had come by the time of the answer. Current Claude Code
// queues the message and never writes one.
inline constexpr std::string_view kDeliveredToSocket =
    "delivered to the session's socket; no receipt from the session yet";

// The error a topics reader gives while the daemon has no build yet.
inline constexpr std::string_view kNoFirstBuild =
    "Kesh has not finished its first build since it started; try again in a moment";

// The live topics an ask is addressed over; either may be absent.
struct LiveTopics {
  std::shared_ptr<const wire::Agents> agents;
  std::shared_ptr<const wire::Sessions> sessions;
};
using ReadTopics = std::function<Result<LiveTopics>()>;

// The agents and sessions topics of a built snapshot, shared, not copied.
LiveTopics LiveTopicsOf(const wire::Snapshot& snap);

// Told when the send begins: the message id and the addressee's name.
using OnSending = std::function<void(const std::string& message_id, const std::string& agent)>;

// Answers one ask request as soon as the message is written: the receipt,
// if any, is awaited for `wait` on `later` and recorded in the thread when
// it comes. Never fails otherwise: every failure is the result's `error`
// with `ok` false. The request id is left for the server to echo.
wire::AskResult AnswerAsk(const ReadTopics& read, const std::string& state_dir,
                          const wire::Ask& req, LateReceipts& later,
                          Duration wait = kAskReceiptWait, const OnSending& on_sending = {});

// The server's ask callback: AnswerAsk over these, with waits of its own
// that end when the last copy of the callback is destroyed.
std::function<wire::AskResult(const wire::Ask&)> AskHandler(std::string state_dir, ReadTopics read,
                                                            Duration wait = kAskReceiptWait);
// The same as the journalled ask's sending step, told when sending begins.
std::function<wire::AskResult(const wire::Ask&, const OnSending&)> AskSender(
    std::string state_dir, ReadTopics read, Duration wait = kAskReceiptWait);

}  // namespace kesh::messaging
