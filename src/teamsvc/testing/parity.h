#pragma once
// The parity harness: one scripted run of the team service on SQLite and
// on PostgreSQL, with the same clock readings and the same "random" bytes
// on both, whose transcripts (replies and anything the script records) and
// key-ordered table dumps must be byte-equal. Scripts call the handler in
// process (FakeRequest) and the service directly.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "sqldb/db.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/handler.h"
#include "teamsvc/keys.h"
#include "teamsvc/service.h"
#include "teamsvc/testing/fake_request.h"
#include "base/sync/mutex.h"

namespace kesh::teamsvc::testing {

// A clock that moves only when told; safe across threads.
class StepClock {
 public:
  explicit StepClock(Time start) : now_(start) {}
  Time Now() const;
  void Advance(Duration d);
  Clock Fn() { return [this] { return Now(); }; }

 private:
  mutable kesh::Mutex mu_;
  Time now_ KESH_GUARDED_BY(mu_);
};

// The same byte sequence on every run from a seed.
RandomSource ScriptedRandom(uint64_t seed);

struct ParityWorld {
  Service& svc;
  Handler& handler;
  StepClock& clock;
  std::shared_ptr<FakeForge> forge;
  std::string transcript;

  // One call through the handler, its whole reply added to the transcript.
  Reply Call(const std::string& method, const std::string& target, const std::string& key = "",
             std::optional<std::string> body = std::nullopt);
  void Note(const std::string& line) { transcript += line + "\n"; }
};
using ParityScript = std::function<void(ParityWorld&)>;

struct ParitySide {
  sqldb::Dialect dialect;
  std::string transcript;
  std::string dump;
};

// Runs the script on a fresh database of each dialect.
[[nodiscard]] Result<std::vector<ParitySide>> RunParity(const ParityScript& script, FakeData forge_data = {});

// Every table of the schema, each row in primary-key (byte) order, one line
// a row.
[[nodiscard]] Result<std::string> DumpTables(sqldb::Db& db);

}  // namespace kesh::teamsvc::testing
