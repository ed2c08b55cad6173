#pragma once
// What the outbox sender and the handlers of its single writes share while
// one repository's due rows go to GitHub: the send context (the budget of
// GitHub calls every call is charged to, the repository key the calls
// address), a row's decoded payload, the error a handler returns in its own
// words, the outcomes of one row, and how an error becomes the words the
// store keeps.
//
// An outboxSend lives for one repository of one step and is used by one
// thread; it borrows the host, the stores and the tell, which outlive it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "forge/issue_calls.h"
#include "work/mirror/issue_mirror.h"
#include "work/core/records.h"

namespace kesh::work {
class Store;
}  // namespace kesh::work

namespace kesh::issuesync {

class Host;

// A row's payload. Every key is optional; unknown keys are ignored.
struct outboxPayload {
  std::string Repository;            // "repository"
  std::string MarkerKey;             // "marker_key"
  std::vector<std::string> Add;      // "add"
  std::vector<std::string> Remove;   // "remove"
  std::string Text;                  // "text"
  std::vector<std::string> Outputs;  // "outputs"
  std::string StateReason;           // "state_reason"
  int64_t DuplicateOf = 0;           // "duplicate_of"
  std::string Login;                 // "login"
  int64_t CommentID = 0;             // "comment_id"
  std::string Machine;               // "machine"
  std::string Name;                  // "name"
  bool CommentOnly = false;          // "comment_only"
  friend bool operator==(const outboxPayload&, const outboxPayload&) = default;
};

// Empty or blank text is the empty payload; anything else must be a JSON
// object. The error is the decoder's own.
[[nodiscard]] Result<outboxPayload> decodeOutboxPayload(std::string_view text);

// A handler's failure in its own words; final: retrying cannot help.
struct sendError : ErrorDetail {
  std::string words;
  bool final = false;
};
// An error whose text is words and which carries the sendError.
Error makeSendError(std::string words, bool final);
// The sendError anywhere in err's chain; nullptr when none.
const sendError* asSendError(const Error& err);

// The outcome of one row.
enum sendResult {
  sendDone,        // landed, or nothing left to write
  sendFailed,      // failed after reaching GitHub: a try is counted
  sendNotStarted,  // the call never ran: nothing counted
  sendWait,        // nothing to do now; the row keeps its state
  sendUnsent,      // failed before reaching GitHub: nothing counted
  sendPark,        // final: the row parks at once
};

// Whether err means the call never ran: the supervisor's not-started or
// circuit-open error, the program not found, or ctx already done.
bool sendNotStartedErr(const Context& ctx, const Error& err);

// The words the store keeps for a failed send: a sendError's own words,
// else the forge's safe words; "the send failed" for no error.
std::string sendErrorWords(const Error* err);
inline std::string sendErrorWords(const Error& err) { return sendErrorWords(&err); }

// Whether a create or claim handler reached GitHub, and how it ended.
struct reachAnswer {
  bool reached = false;
  Status status;
};

// What findByMarker found: the issue when found; asked, whether GitHub was
// asked (also on failure).
struct markerFind {
  outputs::CachedIssue issue;
  bool found = false;
  bool asked = false;
  Status status;
};

// Tells a live session of a change to its task's issue: task, session,
// words, time.
using issueChangeTell =
    std::function<void(const std::string& task, const std::string& session, const std::string& words, Time now)>;

struct outboxSend {
  Host* e = nullptr;                        // the engine's side the mirror sees
  work::IssueMirror* st = nullptr;          // the issue mirror store
  work::MirrorRepo repo;                    // the repository being sent
  Time now;                                 // the pass's time, for every store write
  int64_t left = 0;                         // calls still allowed; may go below zero
  std::string issueKey;                     // the repository key GitHub calls address
  std::map<std::string, std::string> checkouts;  // repository key -> main checkout
  std::vector<std::string> keys;            // keys of all mirror switches
  work::Store* work = nullptr;              // the task reads; null reads fail
  issueChangeTell tell;                     // empty tells no one

  // Charges one call, runs fn and gives the unit back when the call never
  // ran. fn returns a Status or a Result.
  template <class F>
  auto call(const Context& ctx, F&& fn) -> decltype(fn()) {
    --left;
    auto r = fn();
    if (!r && sendNotStartedErr(ctx, r.error())) ++left;
    return r;
  }
  // ListComments on issueKey, charged per page read, less one when it never
  // ran.
  outputs::CommentList listComments(const Context& ctx, int64_t number);

  // This machine's team id (of the host's state folder) and its name.
  std::string machineID() const;
  std::string machineName() const;

  // Comments (comments.cpp).
  [[nodiscard]] Status commentOnce(const Context& ctx, const work::OutboxRow& row, int64_t number,
                                   const std::string& body);
  std::string commentBody(const Context& ctx, const outboxPayload& p);

  // Issue creation and labels (create.cpp).
  reachAnswer create(const Context& ctx, const work::OutboxRow& row, const outboxPayload& p);
  markerFind findByMarker(const Context& ctx, const std::string& marker);
  [[nodiscard]] Status ensureLabels(const Context& ctx, const std::vector<std::string>& labels);

  // Claims (claims.cpp).
  [[nodiscard]] Status publishClaim(const Context& ctx, const work::OutboxRow& row, int64_t number,
                                    const std::string& agent, const work::Attempt& attempt);
  // Whether another machine's claim came first.
  [[nodiscard]] Result<bool> publishLost(const Context& ctx, const work::OutboxRow& row, int64_t number,
                                         const std::string& login);
  [[nodiscard]] Status release(const Context& ctx, const work::OutboxRow& row, int64_t n, const outboxPayload& p);
};

// A send context for one repository: issueKey starts as its target.
outboxSend newOutboxSend(Host& e, work::IssueMirror& st, const work::MirrorRepo& repo, Time now, int64_t left,
                         std::map<std::string, std::string> checkouts, std::vector<std::string> keys);

}  // namespace kesh::issuesync
