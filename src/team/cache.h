#pragma once
// team-cache.json in the state folder: per team, the last summary sent (with
// its local part) and the last board pulled, so a runner made after a
// restart starts with them. Version 2, mode 0600, one space of indent, no
// final newline; each board is written compact on its line, so the file
// grows as the boards do (indented, a board's nested summaries took several
// times its own bytes). Reading never fails loudly: a missing, over-permissive,
// undecodable or other-version file restores nothing.
//
// Not safe for concurrent writers of one folder beyond what the atomic
// write gives: the last writer wins.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "team/board.h"
#include "team/sender.h"
#include "team/state.h"
#include "team/summary.h"

namespace kesh::team {

inline constexpr std::string_view kCacheFile = "team-cache.json";
inline constexpr int64_t kCacheVersion = 2;
// The largest file loadCache reads back.
inline constexpr size_t kMaxCacheBytes = 64 << 20;

// Person key (person id, else login) to the ids of the root tasks whose
// summary this machine's guard withheld.
using withheldLists = std::map<std::string, std::vector<std::string>>;

// What the board keeper holds for one team, as the cache saves it.
struct boardEntry {
  // Shared with the keeper, so saving the cache copies no board.
  std::shared_ptr<const Board> board;
  Time at;  // when the board arrived
  bool frozen = false;
  std::string sentence;  // the service's refusal
  std::string local;     // this machine's own refusal
};

// The board keeper (the team runner's puller) as the cache reaches it.
class boardKeeper {
 public:
  virtual ~boardKeeper() = default;
  // Puts back an entry read from the cache.
  virtual void restore(const std::string& team, const withheldLists& withheld,
                       boardEntry entry) = 0;
  // The team's entry, when it has one.
  virtual std::optional<boardEntry> Entry(const std::string& team) const = 0;
};

// A board written compact inside the indented file.
struct compactBoard {
  using Type = std::shared_ptr<const Board>;
  static void Encode(json::Writer& w, const Type& v);
  static Status Decode(json::DecodeState& st, const json::Value& v, Type& out);
  static bool IsEmpty(const Type& v) { return v == nullptr; }
};

// One team of the file.
struct cacheTeam {
  std::optional<Summary> sent;
  Time sent_at;
  std::optional<SummaryLocal> sent_local;
  std::shared_ptr<const Board> board;
  Time board_at;
  bool frozen = false;
  std::string sentence;
  withheldLists board_withheld;
  std::string local;
};
KESH_JSON_RECORD(cacheTeam,
                 KESH_F(sent, "sent", json::kOmitEmpty),
                 KESH_F(sent_at, "sent_at", json::kTimeNano, json::kOmitZero),
                 KESH_F(sent_local, "sent_local", json::kOmitEmpty),
                 KESH_F(board, "board", json::Use<compactBoard>{}, json::kOmitEmpty),
                 KESH_F(board_at, "board_at", json::kTimeNano, json::kOmitZero),
                 KESH_F(frozen, "frozen", json::kOmitEmpty),
                 KESH_F(sentence, "sentence", json::kOmitEmpty),
                 KESH_F(board_withheld, "board_withheld", json::kOmitEmpty),
                 KESH_F(local, "local", json::kOmitEmpty));

struct cacheFile {
  int64_t version = 0;
  std::map<std::string, cacheTeam> teams;
};
KESH_JSON_RECORD(cacheFile,
                 KESH_F(version, "version"),
                 KESH_F(teams, "teams"));

// The withheld root tasks of a board, per person who has any.
withheldLists withheldOf(const Board& b);

// Restores what the file holds into the sender and the keeper.
void loadCache(const std::string& state_dir, Sender& sender, boardKeeper& keeper);
// How saveCache writes: the text goes to the file a piece at a time as it is
// encoded, never held whole; a file that would pass max_bytes is not written.
// Tests make both small.
struct cacheWriting {
  size_t chunk = json::kSinkChunk;
  size_t max_bytes = kMaxCacheBytes;
};

// Writes one member per membership (an empty object for a team with
// nothing); teams no membership names are not written. On a failure the old
// file stays, except for a text over max_bytes: loadCache would refuse it, so
// the old file is removed too and nothing is restored after a restart.
[[nodiscard]] Status saveCache(const std::string& state_dir,
                               const std::vector<Membership>& memberships, const Sender& sender,
                               const boardKeeper& keeper, const cacheWriting& how = {});
// Removes the file; a missing one is no error.
[[nodiscard]] Status forgetCache(const std::string& state_dir);

}  // namespace kesh::team
