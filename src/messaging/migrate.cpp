/*
 * Brings older thread files into one file per agent id. MigrateThreads first moves each mission's
 * legacy file into the file of its agent, then splits the files keyed by a name among the agent
 * ids their lines belong to. A split plans a target for each line, writes all targets and only
 * then renames the source, all under the source's lock. Since targets take just the lines they
 * lack, a split that stopped halfway can be run again.
 */
#include "messaging/migrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace kesh::messaging {
namespace {

constexpr size_t kMaxMigrateBytes = size_t{1} << 30;

Time NowOf(const Threads& t) { return (t.Now ? *t.Now : SystemClock()).Now(); }

// The agent a legacy thread was with, as its lines name it.
std::string LegacyAgent(const std::vector<Entry>& entries) {
  for (const Entry& e : entries)
    if (e.kind == "ask" && e.ask && !e.ask->to.agent_name.empty()) return e.ask->to.agent_name;
  // Answers are consulted only when no ask in the whole file names an agent.
  for (const Entry& e : entries)
    if (e.kind == "answer" && e.answer && !e.answer->by.agent_name.empty())
      return e.answer->by.agent_name;
  return {};
}

Result<std::string> ReadAllFd(int fd, const std::string& path) {
  std::string out;
  char buf[64 * 1024];
  off_t off = 0;
  for (;;) {
    // pread takes its own offset, so the descriptor's position neither matters nor changes.
    ssize_t n = ::pread(fd, buf, sizeof(buf), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    off += n;
    if (out.size() > kMaxMigrateBytes)
      return Fail(Code::kIoError, fmt::format("read {}: larger than {} bytes", path,
                                              kMaxMigrateBytes));
  }
}

// A line that does not decode or has no time takes that of the line before it, so a merge keeps it
// beside its neighbour: 10, unreadable, 30 becomes 10, 10, 30.
Time LineTime(std::string_view line, Time before) {
  auto e = json::Decode<Entry>(TrimRight(line, "\n"));
  if (!e || IsZero(e->at)) return before;
  return e->at;
}

std::vector<Time> TimesOf(const std::vector<std::string>& lines) {
  std::vector<Time> out;
  Time last{};
  for (const std::string& l : lines) out.push_back(last = LineTime(l, last));
  return out;
}

Status SplitLocked(const Threads& threads, const std::string& path, Split& s) {
  auto data = ReadFileBounded(path, kMaxMigrateBytes);
  if (!data) return Fail(data.error());
  RawLines raw = SplitRawLines(*data);
  s.Partial = raw.tail;
  KESH_ASSIGN_OR_RETURN(auto plan, PlanSplit(s.Name, raw.lines));
  // If a target fails, those before it stay written and the source keeps its name. The next run
  // finds their lines already held and adds just the rest.
  for (const auto& [key, lines] : plan) {
    if (Status st = WriteSplitTarget(threads, key, lines); !st) {
      return Fail(WrapAll(st.error().code(),
                          fmt::format("{}: {} — the name file is left where it is", key,
                                      st.error().text()),
                          {st.error()}));
    }
  }
  for (const auto& [key, lines] : plan) s.Targets.push_back(key);
  KESH_ASSIGN_OR_RETURN(std::string kept, KeptName(path, NowOf(threads)));
  // The rename comes last because it takes the file out of later splits. The kept file still has
  // every byte, including an incomplete last line.
  if (::rename(path.c_str(), kept.c_str()) != 0) return Fail(PathError("rename", path, errno));
  s.Kept = std::move(kept);
  return Ok();
}

}  // namespace

std::vector<Migrated> MigrateThreads(const Threads& threads, const MissionAgent& agent_of) {
  std::vector<Migrated> out;
  if (threads.Dir.empty()) return out;
  for (const std::string& mission : KeysIn(threads.Dir)) {
    Migrated m{mission, ""};
    Result<ThreadRead> read = threads.ReadLegacy(mission);
    if (read) {
      std::string agent = LegacyAgent(read->entries);
      if (agent.empty() && agent_of) agent = agent_of(mission);
      // Agent is filled in only when the move succeeded; otherwise the mission is reported with an
      // empty one.
      if (!agent.empty() && MoveLegacy(threads, mission, agent)) m.Agent = std::move(agent);
    }
    out.push_back(std::move(m));
  }
  // Runs after the moves, so a name file that a move has just filled can be split in the same
  // call.
  for (const Split& s : SplitNameThreads(threads)) {
    if (s.Err) {
      kesh::Log(fmt::format("kesh: the conversation file {}.jsonl was not split by agent: {}", s.Name,
                            s.Err->text()));
    } else if (s.Partial > 0) {
      kesh::Log(fmt::format("kesh: {}.jsonl was split by agent; its last {} bytes were not a complete "
                            "record and are kept only in {}",
                            s.Name, s.Partial, path::Base(s.Kept)));
    }
  }
  std::fflush(stderr);
  return out;
}

Status MoveLegacy(const Threads& threads, std::string_view mission, std::string_view agent) {
  const std::string source = threads.LegacyPath(mission);
  const std::string target = threads.KeyPath(agent);
  if (source.empty() || target.empty())
    return Fail(Code::kInvalidArgument,
                fmt::format("mission {} or agent {} names no thread file", Quote(mission),
                            Quote(agent)));
  // Under the legacy file's own lock, so a line appended to it meanwhile
  // waits and then lands in a new legacy file instead of being removed.
  return WithCurrentFile(source, "move it", [&](int fd) -> Status {
    KESH_ASSIGN_OR_RETURN(std::string data, ReadAllFd(fd, source));
    // The append comes before the removal, so a failed append leaves the legacy file in place. An
    // empty file is simply removed.
    if (!data.empty()) KESH_TRY(AppendLocked(target, data));
    if (::unlink(source.c_str()) != 0) return Fail(PathError("remove", source, errno));
    return Ok();
  }, O_RDWR);
}

std::vector<Split> SplitNameThreads(const Threads& threads) {
  std::vector<Split> out;
  for (const std::string& key : threads.Agents())
    if (!IsIDKey(key)) out.push_back(SplitOne(threads, key));
  return out;
}

Split SplitOne(const Threads& threads, std::string_view stem) {
  Split s;
  s.Name = std::string(stem);
  const std::string file = threads.KeyPath(stem);
  // The stem must lead back to its own file name; otherwise the lock and the rename would act on a
  // file other than the one asked for.
  if (file.empty() || path::Base(file) != s.Name + ".jsonl") {
    s.Err = Error(Code::kInvalidArgument, fmt::format("{} is not a thread file Kesh names", stem));
    return s;
  }
  Result<bool> done =
      LockedAt(file, O_RDWR, [&](int) { return SplitLocked(threads, file, s); });
  if (!done) s.Err = done.error();
  return s;
}

// "agt_Ostra Two.v1_" becomes "ostra-two-v1": the prefix goes, separators turn into dashes,
// capitals into small letters, and dashes at the ends are trimmed. Other characters are dropped,
// so the result can be empty.
std::string NameSlug(std::string_view stem) {
  if (stem.starts_with("agt_")) stem.remove_prefix(4);
  std::string out;
  for (char c : stem) {
    if (c == ' ' || c == '-' || c == '.' || c == '_') {
      out += '-';
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    }
  }
  return std::string(Trim(out, "-"));
}

// Works in passes: ids to keys from the asks, lines to keys, then lines into the plan in file
// order. With m1 asked of A and m2 of B, the answer to m1 goes to A, and a read line to both.
Result<std::map<std::string, std::vector<std::string>>> PlanSplit(
    std::string_view stem, const std::vector<std::string_view>& lines) {
  const std::string fallback = IDKeyOf("agt_" + NameSlug(stem));
  std::vector<std::optional<Entry>> decoded;
  decoded.reserve(lines.size());
  for (std::string_view l : lines) {
    auto e = json::Decode<Entry>(TrimRight(l, "\n"));
    decoded.push_back(e ? std::optional<Entry>(std::move(*e)) : std::nullopt);
  }
  // Collected before any line is placed, so an answer standing ahead of its ask still finds its
  // key. The first ask with an id decides.
  std::map<std::string, std::string> key_of_id;
  for (const auto& e : decoded) {
    if (!e || e->kind != "ask" || e->id.empty() || key_of_id.contains(e->id)) continue;
    std::string key = e->ask ? IDKeyOf(e->ask->to.agent) : std::string();
    key_of_id[e->id] = key.empty() ? fallback : key;
  }
  // Each line's key; a read line (empty optional) goes to every target.
  std::vector<std::optional<std::string>> keys;
  std::set<std::string> targets;
  for (const auto& e : decoded) {
    if (e && e->kind == "read") {
      keys.push_back(std::nullopt);
      continue;
    }
    // Lines that do not decode, or whose id no ask introduced, are kept under the fallback rather
    // than lost.
    std::string key = fallback;
    if (e) {
      auto it = key_of_id.find(e->id);
      if (!e->id.empty() && it != key_of_id.end()) key = it->second;
    }
    // An unusable fallback is an error only once some line needs it.
    if (key.empty())
      return Fail(Code::kInvalidArgument,
                  fmt::format("{} has lines with no agent id, and {} makes no id to keep them "
                              "under",
                              stem, Quote(stem)));
    targets.insert(key);
    keys.push_back(std::move(key));
  }
  std::map<std::string, std::vector<std::string>> plan;
  // Creates every target before the lines are dealt out, so a read line also reaches a target
  // whose own first line comes later. A file of read lines alone gives an empty plan.
  for (const std::string& t : targets) plan[t];
  for (size_t i = 0; i < lines.size(); i++) {
    if (keys[i]) {
      plan[*keys[i]].emplace_back(lines[i]);
    } else {
      for (auto& [t, ls] : plan) ls.emplace_back(lines[i]);
    }
  }
  return plan;
}

Status WriteSplitTarget(const Threads& threads, std::string_view key,
                        const std::vector<std::string>& lines) {
  const std::string target = threads.KeyPath(key);
  if (target.empty())
    return Fail(Code::kInvalidArgument,
                fmt::format("key {} names no thread file", Quote(key)));
  KESH_TRY(MkdirAll(path::Dir(target), 0700));
  return WithCurrentFile(target, "write it", [&](int fd) -> Status {
    KESH_ASSIGN_OR_RETURN(std::string data, ReadAllFd(fd, target));
    RawLines raw = SplitRawLines(data);
    // An empty or new target is written through the locked descriptor and synced, so the lines are
    // on disk before the caller renames the source.
    if (raw.lines.empty() && raw.tail == 0) {
      std::string all;
      for (const std::string& l : lines) all += l;
      if (int err = WriteAll(fd, all)) return Fail(PathError("write", target, err));
      if (::fsync(fd) != 0) return Fail(PathError("sync", target, errno));
      return Ok();
    }
    // Lines count as held when their bytes are identical. On a second run nothing is fresh and the
    // file is left untouched.
    std::set<std::string_view> held(raw.lines.begin(), raw.lines.end());
    std::vector<std::string> fresh;
    for (const std::string& l : lines)
      if (!held.contains(l)) fresh.push_back(l);
    if (fresh.empty()) return Ok();
    std::vector<std::string> existing(raw.lines.begin(), raw.lines.end());
    std::string out;
    for (const std::string& l : MergeByAt(existing, fresh)) out += l;
    // An incomplete last line of the target is put back at the end, after the merged lines, so
    // that it does not run into a whole one.
    out.append(data, data.size() - static_cast<size_t>(raw.tail), std::string::npos);
    return atomicfile::Write(target, out, 0600);
  }, O_RDWR | O_APPEND | O_CREAT);
}

// Neither list is reordered within itself, and on equal times the existing line goes first.
// Existing 10, 30 and fresh 10, 20 give existing 10, fresh 10, fresh 20, existing 30.
std::vector<std::string> MergeByAt(const std::vector<std::string>& existing,
                                   const std::vector<std::string>& fresh) {
  const std::vector<Time> te = TimesOf(existing), tf = TimesOf(fresh);
  std::vector<std::string> out;
  out.reserve(existing.size() + fresh.size());
  size_t i = 0, j = 0;
  while (i < existing.size() && j < fresh.size()) {
    if (tf[j] < te[i]) {
      out.push_back(fresh[j++]);
    } else {
      out.push_back(existing[i++]);
    }
  }
  out.insert(out.end(), existing.begin() + static_cast<ptrdiff_t>(i), existing.end());
  out.insert(out.end(), fresh.begin() + static_cast<ptrdiff_t>(j), fresh.end());
  return out;
}

// rename would silently replace a file of the same name, so a free one is searched for: the suffix
// alone, then with the seconds of now, then with -1 to -99 added.
Result<std::string> KeptName(const std::string& path, Time now) {
  auto free = [](const std::string& p) {
    struct stat st {};
    // lstat also sees a dangling symlink as taken, and an error other than ENOENT does not count
    // as free.
    return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
  };
  const std::string first = path + std::string(kKeptSuffix);
  if (free(first)) return first;
  const std::string second = fmt::format("{}-{}", first, UnixSeconds(now));
  if (free(second)) return second;
  for (int n = 1; n <= 99; n++) {
    std::string p = fmt::format("{}-{}", second, n);
    if (free(p)) return p;
  }
  return Fail(Code::kAlreadyExists, fmt::format("every name to keep {} under is taken", path));
}

}  // namespace kesh::messaging
