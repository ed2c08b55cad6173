#include "team/cache.h"

#include <unistd.h>

#include <cerrno>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/path.h"
#include "team/intake.h"

namespace kesh::team {
namespace {

std::string personKey(const BoardPerson& p) { return p.person_id.empty() ? p.login : p.person_id; }

}  // namespace

void compactBoard::Encode(json::Writer& w, const Type& v) {
  if (!v) return w.Null();
  w.Compact([&](json::Writer& inner) { json::Write(inner, *v); });
}

Status compactBoard::Decode(json::DecodeState&, const json::Value& v, Type& out) {
  out.reset();
  if (v.IsNull()) return Ok();
  // Read back under the intake budget of a board of its size: a file
  // written before boards were charged may hold one that would not pass
  // now, and such a board is not restored (its entry is, without it).
  json::DecodeBudget budget = CachedBoardBudget(v.RawText().size());
  json::DecodeState st;
  st.SetBudget(&budget);
  auto b = std::make_shared<Board>();
  Status s = json::DecodeValue(v, *b, st);
  if (!s && Is(s.error(), json::kErrOverBudget)) return Ok();
  KESH_TRY(s);
  out = std::move(b);
  return Ok();
}

withheldLists withheldOf(const Board& b) {
  withheldLists out;
  for (const BoardPerson& p : b.people) {
    if (!p.summary.decoded) continue;
    std::vector<std::string> ids;
    for (const SummaryTask& t : p.summary.decoded->root_tasks)
      if (t.summary_withheld) ids.push_back(t.id);
    if (!ids.empty()) out[personKey(p)] = std::move(ids);
  }
  return out;
}

void loadCache(const std::string& state_dir, Sender& sender, boardKeeper& keeper) {
  // Only a regular file of this user's that no group or other may read.
  Result<std::string> text =
      ReadPrivateFile(path::Join(state_dir, kCacheFile), kMaxCacheBytes, ::geteuid());
  if (!text) return;
  Result<cacheFile> file = json::Decode<cacheFile>(*text);
  if (!file || file->version != kCacheVersion) return;
  for (auto& [team, entry] : file->teams) {
    if (entry.sent && !IsZero(entry.sent_at)) {
      if (entry.sent_local) entry.sent->local = *entry.sent_local;
      sender.Sent(team, *entry.sent, "", entry.sent_at);
    }
    if (entry.board || !IsZero(entry.board_at) || !entry.sentence.empty() ||
        !entry.local.empty()) {
      keeper.restore(team, entry.board_withheld,
                     boardEntry{std::move(entry.board), entry.board_at, entry.frozen,
                                entry.sentence, entry.local});
    }
  }
}

Status saveCache(const std::string& state_dir, const std::vector<Membership>& memberships,
                 const Sender& sender, const boardKeeper& keeper, const cacheWriting& how) {
  cacheFile file;
  file.version = kCacheVersion;
  for (const Membership& m : memberships) {
    cacheTeam& entry = file.teams[m.id];
    if (Sender::lastSend last = sender.LastSent(m.id); last.found) {
      entry.sent_local = last.summary.local;
      entry.sent = std::move(last.summary);
      entry.sent_at = last.at;
    }
    if (std::optional<boardEntry> held = keeper.Entry(m.id)) {
      if (held->board) entry.board_withheld = withheldOf(*held->board);
      entry.board = std::move(held->board);
      entry.board_at = held->at;
      entry.frozen = held->frozen;
      entry.sentence = std::move(held->sentence);
      entry.local = std::move(held->local);
    }
  }
  KESH_TRY(MkdirAll(state_dir, 0700));
  const std::string target = path::Join(state_dir, kCacheFile);
  // Straight to the file as it is encoded: held whole, the text was as large
  // as the boards and sat on the daemon's peak beside them.
  size_t written = 0;
  bool over = false;
  Status st = atomicfile::WriteStream(target, 0600, [&](const atomicfile::Sink& put) -> Status {
    const json::Sink counted = [&](std::string_view piece) -> Status {
      written += piece.size();
      if (written > how.max_bytes) {
        over = true;
        return Fail(Code::kInvalidArgument,
                    "team cache: larger than " + std::to_string(how.max_bytes) +
                        " bytes, which would not be read back");
      }
      return put(piece);
    };
    return json::EncodeToSink(file, json::Options::Indented("", " "), counted, how.chunk);
  });
  if (!st && over) (void)forgetCache(state_dir);
  return st;
}

Status forgetCache(const std::string& state_dir) {
  const std::string file = path::Join(state_dir, kCacheFile);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", file, errno));
  return Ok();
}

}  // namespace kesh::team
