/*
 * Keeps an append-only log of operations and derives their current state by replaying it. Record
 * adds one line under the lock, and All reads the file from the front into a map by id, which Get,
 * Reconcile and CompactLocked build on. Reconcile closes what is still open by recording further
 * lines, checking the message threads for proof of delivery, then compacts. Compaction replaces
 * the log with one line for each operation worth keeping.
 */
#include "messaging/operations.h"

#include <sys/stat.h>

#include <cerrno>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "messaging/directory.h"

namespace kesh::messaging {
namespace {

constexpr size_t kMaxOperationLine = size_t{1} << 20;
constexpr size_t kMaxOperationsLog = size_t{1} << 30;

// A line that gives nothing here is skipped by All but makes WholeLines answer -1, so the next
// compaction rewrites the log without it.
std::optional<Operation> DecodeOperation(std::string_view line) {
  auto op = json::Decode<Operation>(line);
  if (!op || op->id.empty()) return std::nullopt;
  return std::move(*op);
}

// The log's bytes; none when there is no log.
Result<std::optional<std::string>> ReadLog(const std::string& path) {
  auto data = ReadFileBounded(path, kMaxOperationsLog);
  if (!data) {
    // Only a missing log counts as empty. Other read errors go to the caller, so an unreadable log
    // is not mistaken for one without operations.
    if (HasCode(data.error(), Code::kNotFound)) return std::optional<std::string>();
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

}  // namespace

bool Operation::Settled() const {
  return state == "completed" || state == "failed" || state == "unknown";
}

// With no state directory Path stays empty: Record then fails, while All and Compact succeed with
// nothing to do.
Operations NewOperations(std::string_view state_dir) {
  Operations o;
  if (!state_dir.empty())
    o.Path = path::Join(state_dir, "messages", "operations", "operations.jsonl");
  return o;
}

Status Operations::Record(Operation op) const {
  if (Path.empty())
    return Fail(Code::kFailedPrecondition,
                "no state directory, so there is nowhere to keep this operation");
  if (IsZero(op.at)) op.at = SystemClock().Now();
  // Encoded before the lock is taken, so an operation that cannot be encoded touches no file.
  KESH_ASSIGN_OR_RETURN(std::string line, json::Encode(op));
  line += '\n';
  return WithLock(LockPath(), [&] { return AppendLocked(Path, line); });
}

Status Operations::All(OperationMap& out) const {
  out.clear();
  if (Path.empty()) return Ok();
  KESH_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadLog(Path));
  if (!data) return Ok();
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Without a newline nl is npos and substr takes all that is left, so an unterminated last line
    // is still tried.
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxOperationLine)
      return Fail(Code::kCorruption,
                  fmt::format("reading {}: a line is longer than {} bytes", Path,
                              kMaxOperationLine));
    if (auto op = DecodeOperation(line)) out[op->id] = std::move(*op);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return Ok();
}

Result<std::optional<Operation>> Operations::Get(std::string_view id) const {
  // Replays the whole log on each call, so the cost grows with the log and not with the one
  // operation.
  OperationMap all;
  KESH_TRY(All(all));
  auto it = all.find(std::string(id));
  if (it == all.end()) return std::optional<Operation>();
  return std::optional<Operation>(it->second);
}

Reconciled Operations::Reconcile(const Threads& threads, Time now) const {
  Reconciled out;
  OperationMap all;
  if (Status s = All(all); !s) {
    out.status = std::move(s);
    return out;
  }
  for (auto& [id, op] : all) {
    if (op.Settled()) continue;
    // Only an operation with a message id can have reached the agent. Accepted ones, and running
    // ones without an id, are known not to have been sent and become failed.
    if (op.state == "running" && !op.message.empty()) {
      if (ThreadHolds(threads, op.agent, op.message)) {
        op.state = "completed";
        op.error.clear();
      } else {
        op.state = "unknown";
        op.error = std::string(kRestartedWhileSending);
      }
    } else {
      op.state = "failed";
      op.error = std::string(kRestartedBeforeSending);
    }
    // Restamped, so the keeping period counts from the settling and the compaction below does not
    // drop an old operation at once.
    op.at = now;
    // Stops at the first failure. Those already recorded stay settled, and the rest are still open
    // for the next run.
    if (Status s = Record(op); !s) {
      out.status = std::move(s);
      return out;
    }
    out.settled.push_back(op);
  }
  out.status = Compact(now);
  return out;
}

Status Operations::Compact(Time now) const {
  if (Path.empty()) return Ok();
  // No journal, nothing to compact: the lock would only leave folders behind.
  struct stat st {};
  if (::stat(Path.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  return WithLock(LockPath(), [&] { return CompactLocked(now); });
}

// Called with the lock held. Names are gathered first and removed after the folder is closed, so
// the listing is not changed while it is read.
void Operations::SweepTemps() const {
  const std::string dir = path::Dir(Path);
  const std::string prefix = path::Base(Path) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> leftovers;
  while (dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name.starts_with(prefix)) leftovers.push_back(path::Join(dir, name));
  }
  ::closedir(d);
  for (const std::string& p : leftovers) ::unlink(p.c_str());
}

Status Operations::CompactLocked(Time now) const {
  SweepTemps();
  KESH_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadLog(Path));
  if (!data) return Ok();
  OperationMap all;
  KESH_TRY(All(all));
  std::vector<Operation> kept;
  for (auto& [id, op] : all)
    if (!op.Settled() || now - op.at < kOperationKeep) kept.push_back(std::move(op));
  std::sort(kept.begin(), kept.end(), [](const Operation& a, const Operation& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.id < b.id;
  });
  // kept has one entry per id, so equal counts mean every line is already a kept one. Three lines
  // for a single id give 3 against 1 and cause a rewrite, as does -1, which no size equals.
  if (static_cast<int64_t>(kept.size()) == WholeLines(*data)) return Ok();
  std::string out;
  for (const Operation& op : kept) {
    KESH_ASSIGN_OR_RETURN(std::string line, json::Encode(op));
    out += line;
    out += '\n';
  }
  return atomicfile::Write(Path, out, 0600);
}

int64_t WholeLines(std::string_view contents) {
  if (contents.empty()) return 0;
  if (contents.back() != '\n') return -1;
  int64_t n = 0;
  while (!contents.empty()) {
    // The last byte is known to be a newline, so find succeeds on every turn. A blank line does
    // not decode and gives -1.
    size_t nl = contents.find('\n');
    if (!DecodeOperation(contents.substr(0, nl))) return -1;
    n++;
    contents.remove_prefix(nl + 1);
  }
  return n;
}

bool ThreadHolds(const Threads& threads, std::string_view agent, std::string_view message_id) {
  if (threads.Dir.empty() || agent.empty()) return false;
  std::vector<std::string> keys;
  if (std::string id = IDOf(agent); !id.empty()) {
    keys.push_back(IDKeyOf(id));
  } else {
    keys.emplace_back(agent);
    for (const std::string& k : threads.Agents())
      if (IsIDKey(k) && EqualFold(NameInID(k), agent)) keys.push_back(k);
  }
  for (const std::string& key : keys) {
    Result<ThreadRead> read = threads.Read(key);
    // An unreadable thread is passed over. If no other holds the message the answer is false,
    // which Reconcile records as unknown, not as failed.
    if (!read) continue;
    for (const Entry& e : read->entries)
      if (e.kind == "ask" && e.id == message_id) return true;
  }
  return false;
}

}  // namespace kesh::messaging
