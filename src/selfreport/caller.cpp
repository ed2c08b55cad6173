/*
 * Turns a tool call's metadata into a caller record and, for a Codex helper thread, into a claim
 * that carries the helper's type. MCPRuntimeCaller gathers the ids from the metadata and
 * OneThreadID makes them agree; CodexHelperNote then asks CodexThreadType, which answers from a
 * cache or searches the rollout files by way of CodexRollout, CodexDayDirs and FirstHeadMeta. The
 * cache is shared by the whole process and guarded by its own lock, which is not held during a
 * search.
 */
#include "selfreport/caller.h"

#include <glob.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <re2/re2.h>

#include "base/json_record.h"
#include "codextx/rollout.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "txread/safefile.h"

namespace kesh::selfreport {

namespace {

constexpr size_t kToolUseIDMax = 128;
constexpr Duration kMissAgain = 30 * kSecond;

// Holds _meta undecoded, so that an absent or null value can be told from a malformed one before
// its keys are read.
struct ParamsMeta {
  json::Raw meta;
};
KESH_JSON_RECORD(ParamsMeta, KESH_F(meta, "_meta"));

using RawMap = std::map<std::string, json::Raw>;

const re2::RE2& NativeThreadID() {
  static const re2::RE2 kID(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return kID;
}

// An absent key adds nothing, but a key that is present with null is added and later refused by
// OneThreadID as no UUID.
void Append(std::vector<std::string>& list, const RawMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it != m.end()) list.push_back(it->second.bytes);
}

std::string ToolUseID(const json::Raw& raw) {
  auto s = json::Decode<std::string>(raw.bytes);
  if (!s) return "";
  std::string out;
  // The cut comes before the filter, so dropped characters count towards the 128 bytes and the
  // result may be shorter. "ab.c" becomes "abc".
  const std::string_view head = std::string_view(*s).substr(0, kToolUseIDMax);
  for (char c : head) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out += c;
    }
  }
  return out;
}

// A set miss_at marks an answer that holds for kMissAgain only; an empty typ with a zero miss_at
// is a final "no type".
struct TypeEntry {
  std::string typ;
  Time miss_at{};  // zero: a settled answer
};

struct TypeCache {
  std::shared_mutex mu;
  std::map<std::string, TypeEntry> entries;
};
// Allocated once and never freed, so threads still running while the process exits can go on using
// it.
TypeCache& Cache() {
  static TypeCache* c = new TypeCache;
  return *c;
}

Time CodexNow() {
  const auto& f = CodexNowForTests();
  return f ? f() : Now();
}

std::optional<RolloutHead> HeadOf(const codextx::Scanner& sc, const std::string& path) {
  std::optional<txindex::FileState> st = sc.HeadMeta(path);
  if (!st) return std::nullopt;
  return RolloutHead{st->SessionID, st->ThreadID, st->ThreadType};
}

// Month and day are padded to two digits: month 3, day 7 ends in "/03/07". The padding also makes
// path order follow date order.
std::string DayDir(const std::string& sessions, std::chrono::year_month_day d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "/%04d/%02u/%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return sessions + buf;
}

}  // namespace

bool Transport(const RuntimeCaller* c) { return c != nullptr && !c->native.empty(); }
bool NamesCall(const RuntimeCaller* c) { return c != nullptr && !c->toolUseID.empty(); }

// The runtime is fixed to "codex", so the result means something only for a caller that passes
// Transport.
std::string SessionIDOf(const RuntimeCaller& c, const registry::State& st) {
  return registry::SessionID(st.MachineID, "codex", c.native);
}

const RuntimeCaller* FirstCaller(const Callers& callers) {
  return callers.empty() ? nullptr : &callers.front();
}

bool IsCodexID(std::string_view s) {
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), NativeThreadID());
}

// The first value is the reference for the rest. The comparison is by exact text, so one UUID
// written in two letter cases counts as a conflict.
Result<std::string> OneThreadID(const std::vector<std::string>& raws, std::string_view what) {
  std::string id;
  for (size_t i = 0; i < raws.size(); ++i) {
    auto s = json::Decode<std::string>(raws[i]);
    if (!s || !IsCodexID(*s)) {
      return Fail(Code::kInvalidArgument, "Codex transport thread identity must be a nonempty UUID");
    }
    if (i == 0) {
      id = *s;
    } else if (*s != id) {
      return Fail(Code::kInvalidArgument,
                  "conflicting Codex transport " + std::string(what) + " identities");
    }
  }
  return id;
}

Result<std::optional<RuntimeCaller>> MCPRuntimeCaller(std::string_view params) {
  auto p = json::Decode<ParamsMeta>(params);
  if (!p) return Fail(p.error());
  if (p->meta.empty() || p->meta.bytes == "null") return std::optional<RuntimeCaller>();
  auto meta = json::Decode<RawMap>(p->meta.bytes);
  if (!meta) return Fail(Code::kInvalidArgument, "invalid MCP metadata: " + meta.error().text());

  std::string tool_use;
  if (auto it = meta->find("claudecode/toolUseId"); it != meta->end()) {
    tool_use = ToolUseID(it->second);
  }
  std::vector<std::string> threads, sessions;
  Append(threads, *meta, "threadId");
  Append(sessions, *meta, "sessionId");
  if (auto it = meta->find("x-codex-turn-metadata"); it != meta->end()) {
    // Null is refused here, unlike a null _meta, which means no caller: turn metadata that is
    // present must carry an identity.
    auto turn = it->second.bytes == "null" ? Result<RawMap>(Fail(Code::kInvalidArgument, ""))
                                           : json::Decode<RawMap>(it->second.bytes);
    if (!turn) return Fail(Code::kInvalidArgument, "invalid Codex turn metadata");
    Append(threads, *turn, "thread_id");
    Append(sessions, *turn, "session_id");
    // Looks at both places together, so a threadId or sessionId at the top level is enough even if
    // the turn metadata names neither.
    if (threads.empty() && sessions.empty()) {
      return Fail(Code::kInvalidArgument, "Codex turn metadata has no thread identity");
    }
  }
  if (!threads.empty() || !sessions.empty()) {
    KESH_ASSIGN_OR_RETURN(std::string thread, OneThreadID(threads, "thread"));
    KESH_ASSIGN_OR_RETURN(std::string session, OneThreadID(sessions, "session"));
    // When only one kind of id was given it stands for both, and thread stays empty in the record.
    // A session S with a different thread T gives native S and thread T, the shape CodexHelperNote
    // takes for a helper.
    if (session.empty()) session = thread;
    if (thread.empty()) thread = session;
    RuntimeCaller c;
    c.native = session;
    c.toolUseID = tool_use;
    if (thread != session) c.thread = thread;
    return std::optional<RuntimeCaller>(std::move(c));
  }
  // With no Codex id, the tool-use id alone still makes a caller; native stays empty, so Transport
  // is false and NamesCall true.
  if (!tool_use.empty()) {
    RuntimeCaller c;
    c.toolUseID = tool_use;
    return std::optional<RuntimeCaller>(std::move(c));
  }
  return std::optional<RuntimeCaller>();
}

std::optional<hooks::SubagentClaim> CodexHelperNote(const RuntimeCaller* c,
                                                    const std::string& codex_sessions,
                                                    std::string_view door) {
  if (c == nullptr || c->native.empty() || c->thread.empty() || c->native == c->thread) {
    return std::nullopt;
  }
  hooks::SubagentClaim claim;
  claim.session_id = c->native;
  claim.thread_id = c->thread;
  // This may search the disk. An unknown type comes back as "" and the claim is still made.
  claim.thread_type = CodexThreadType(codex_sessions, c->thread);
  claim.tool = std::string(door);
  claim.at = Now();
  // The key depends on the thread alone, so every call by one helper carries the same key.
  claim.RunKey = "codex-child:" + c->thread;
  return claim;
}

std::string CodexThreadType(const std::string& sessions, const std::string& thread) {
  // The zero byte keeps the two parts apart, so a folder and thread that join to the same text
  // cannot share an entry.
  std::string key = sessions;
  key += '\0';
  key += thread;
  TypeCache& cache = Cache();
  {
    // Readers share the lock, and it is released before the search below. Two threads that miss
    // together may both search, and the later store wins.
    std::shared_lock lock(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end()) {
      if (IsZero(it->second.miss_at)) return it->second.typ;
      // A recent miss is answered without touching the disk: after a miss at second 0, a call at
      // second 29 gets "" and one at second 30 searches again.
      if (CodexNow() - it->second.miss_at < kMissAgain) return "";
    }
  }
  std::optional<RolloutHead> head = CodexRollout(sessions, thread);
  TypeEntry e;
  // Three outcomes: a head naming this thread settles its type; a head with no thread id belongs
  // to a session's own rollout and settles as ""; no head, or one naming another thread, is a miss
  // to be tried again, as the file may appear later.
  if (head && head->thread_id == thread) {
    e.typ = head->thread_type;
  } else if (!(head && head->thread_id.empty())) {
    e.miss_at = CodexNow();
  }
  std::unique_lock lock(cache.mu);
  cache.entries[key] = e;
  return e.typ;
}

std::optional<RolloutHead> CodexRollout(const std::string& sessions, const std::string& thread) {
  // The id goes into a glob pattern, and the UUID check ensures it brings no wildcard or slash
  // with it.
  if (sessions.empty() || !IsCodexID(thread)) return std::nullopt;
  const std::string name = "/rollout-*-" + thread + ".jsonl";
  // An id that carries its time limits the search to three day folders, and finding nothing there
  // is final for this call. Only ids without a time search every day folder.
  if (auto days = CodexDayDirs(sessions, thread)) {
    for (const std::string& d : *days) {
      if (auto h = FirstHeadMeta(sessions, d + name)) return h;
    }
    return std::nullopt;
  }
  return FirstHeadMeta(sessions, sessions + "/*/*/*" + name);
}

std::optional<std::vector<std::string>> CodexDayDirs(const std::string& sessions,
                                                     const std::string& thread) {
  // Index 14 holds the UUID's version digit. The length is tested before each index is read.
  if (thread.size() < 15 || thread[14] != '7' || thread.size() < 13 || thread[8] != '-') {
    return std::nullopt;
  }
  // The first 48 bits of a version 7 UUID are Unix milliseconds: eight hex digits, a dash, then
  // four more. An id starting "01980000-0000" gives 0x019800000000, or 1752346656768 ms, which the
  // division below turns into 1752346656 seconds.
  const std::string hex = thread.substr(0, 8) + thread.substr(9, 4);
  uint64_t ms = 0;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    ms = ms * 16 + static_cast<uint64_t>(v);
  }
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  if (::localtime_r(&secs, &local) == nullptr) return std::nullopt;
  using namespace std::chrono;
  // Counting in whole days lets the steps below cross month and year ends. The neighbouring days
  // cover a folder whose date differs by one from this process's local day.
  const sys_days day{year_month_day{year{local.tm_year + 1900},
                                    month{static_cast<unsigned>(local.tm_mon + 1)},
                                    std::chrono::day{static_cast<unsigned>(local.tm_mday)}}};
  return std::vector<std::string>{DayDir(sessions, year_month_day{day}),
                                  DayDir(sessions, year_month_day{day - days{1}}),
                                  DayDir(sessions, year_month_day{day + days{1}})};
}

std::optional<RolloutHead> FirstHeadMeta(const std::string& sessions, const std::string& pattern) {
  if (const auto& hook = CodexGlobHookForTests()) hook(pattern);
  glob_t g{};
  std::vector<std::string> matches;
  // A failed search and one without matches both leave the list empty; globfree runs in either
  // case.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) matches.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // Descending order tries later day folders first when the pattern spans them all.
  std::sort(matches.begin(), matches.end(), std::greater<>());
  if (matches.empty()) return std::nullopt;
  const codextx::Scanner sc(txread::Roots(std::vector<std::string>{sessions}));
  // A file that yields no head is passed over, so one unreadable rollout does not hide the next
  // match.
  for (const std::string& m : matches) {
    if (auto h = HeadOf(sc, m)) return h;
  }
  return std::nullopt;
}

// Empty by default, in which case CodexNow uses the real clock. It is read without a lock, so set
// it before other threads use the cache.
std::function<Time()>& CodexNowForTests() {
  static std::function<Time()> f;
  return f;
}
std::function<void(const std::string&)>& CodexGlobHookForTests() {
  static std::function<void(const std::string&)> f;
  return f;
}
void ForgetCodexThreadTypesForTests() {
  std::unique_lock lock(Cache().mu);
  Cache().entries.clear();
}

}  // namespace kesh::selfreport
