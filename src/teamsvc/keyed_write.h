#pragma once
// The idempotency key of the write a thread is running, from its claim to
// its reply. Every transaction of the write's effect (one that records the
// caller's event) records in itself that the key's write is done (a row no other call can then take over), so a
// holder that dies or stalls between its commit and the record of its
// reply can never be followed by a second run, and one whose claim was
// taken over before it committed rolls back instead of writing twice.
//
// Threads: the scope is the running thread's own; a call runs on one
// thread from its claim to its reply.

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "sqldb/sql.h"
#include "teamsvc/keys.h"

namespace kesh::teamsvc {

// status of a key whose write committed and whose reply is not kept yet.
inline constexpr int64_t kWriteCommitted = -1;

// What a key's row keeps while its write is committed and its reply is not
// recorded: enough to answer a resend with the one write.
struct CommittedWrite {
  std::string team_id;  // the team of the write's event
};
KESH_JSON_RECORD(CommittedWrite, KESH_F(team_id, "team_id", json::kOmitEmpty));

struct KeyedWrite {
  std::string machine_id, key, claimer;
  std::string machine_key;  // the caller's key, what a kept value is sealed for
  CommittedWrite done;
  std::string sealed;       // a reply for a resend that finds the write committed, sealed
  int events = 0;           // the caller's events its transactions recorded
  bool taken_over = false;  // another call took the key over before this one committed
};

// The write this thread runs; null outside one.
KeyedWrite* CurrentKeyedWrite();

// Makes w the thread's write for the scope's life.
class KeyedWriteScope {
 public:
  explicit KeyedWriteScope(KeyedWrite& w);
  ~KeyedWriteScope();
  KeyedWriteScope(const KeyedWriteScope&) = delete;
  KeyedWriteScope& operator=(const KeyedWriteScope&) = delete;

 private:
  KeyedWrite* before_;
};

// Inside the write's transaction, just before it commits: the key's row
// marked committed, with what a resend is answered from. A key another
// call took over meanwhile: a refusal (409), w.taken_over set, and the
// transaction must roll back.
[[nodiscard]] Status MarkCommitted(const Context& ctx, sqldb::Querier& tx, KeyedWrite& w);

// Inside a write's transaction, for a reply that carries a value shown
// once: what a resend from the same machine gets should the write commit
// and its reply not be kept, sealed for that machine. Nothing outside a
// keyed write.
[[nodiscard]] Status KeepSealedForResend(std::string_view reply_json, const RandomSource& random);

}  // namespace kesh::teamsvc
