#pragma once
// A team's board as the team service returns it at check-in: the team, its
// repositories, and every member with their machines and the summaries those
// machines last sent. A person whose summary does not decode is still read
// (its text kept as it came), so one bad summary never makes a board
// unreadable. Working fields are filled on this machine and never read from
// or written to JSON.
//
// Values; build on one thread, then share read-only. Copies of a board share
// its people until one copy changes one of them (base/sync/shared_list.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/sync/shared_list.h"
#include "base/memory/shared_box.h"
#include "base/time.h"
#include "team/state.h"
#include "team/summary.h"

namespace kesh::team {

struct BoardRepo {
  std::string remote;
  std::string visibility;
  friend bool operator==(const BoardRepo&, const BoardRepo&) = default;
};
KESH_JSON_RECORD(BoardRepo,
                 KESH_F(remote, "remote"),
                 KESH_F(visibility, "visibility"));

// The string codec of the ids a board's summaries are matched by (a
// person's id and login, a machine's id): read and written as a plain
// string; when the decode carries the previous pull's board
// (pulled/prior.h), it is also told whose summary comes next.
enum class idOf { kPerson, kLogin, kMachine };
template <idOf kOf>
struct notedId {
  using Type = std::string;
  static constexpr std::string_view kTypeName = "string";
  static void Encode(json::Writer& w, const std::string& s) { w.String(s); }
  static Status Decode(json::DecodeState& st, const json::Value& v, std::string& out);
  // Read from its own value alone, so a board's decode still builds only
  // the members it reads (a codec without this makes it build them all).
  static constexpr bool kReadsText = true;
};

// A machine's report as raw JSON (json::Raw's encoding, byte for byte),
// its text held once by every board that carries it: the copies an arrival
// makes, and the next pull's board when the report came again unchanged.
// Equality compares the texts.
class reportText {
 public:
  reportText() = default;
  reportText(json::Raw raw);  // NOLINT: reads as the raw value it holds
  std::string_view bytes() const { return {text_.get(), size_}; }
  bool empty() const { return size_ == 0; }
  // Appended as it stands when encoded, instead of checked and compacted.
  bool trusted() const { return trusted_; }
  // Whether both hold the very same text (not merely equal ones): what was
  // made of one was made of the other's text.
  bool SameAs(const reportText& o) const { return text_ != nullptr && text_ == o.text_; }
  // A holder of raw (a decoded value's exact text), sharing same's text
  // when it is the same.
  static reportText Of(std::string_view raw, const reportText* same);

  friend bool operator==(const reportText& a, const reportText& b) { return a.bytes() == b.bytes(); }

 private:
  // One allocation for the text and its count of holders.
  std::shared_ptr<const char[]> text_;
  size_t size_ = 0;
  bool trusted_ = false;
};

}  // namespace kesh::team

namespace kesh::json {
template <>
struct Codec<team::reportText> {
  static constexpr std::string_view kTypeName = "json.RawMessage";
  static void Encode(Writer& w, const team::reportText& r);
  static Status Decode(DecodeState& st, const Value& v, team::reportText& out);
  static bool IsEmpty(const team::reportText& r) { return r.empty(); }
  static constexpr bool kReadsText = true;
};
}  // namespace kesh::json

namespace kesh::team {

struct BoardMachine {
  std::string id;
  std::string name;
  std::string build;
  std::string presence;
  Time received_at;
  reportText summary;  // the machine's report as raw JSON
  // Working.
  bool freshest = false;
  // Shared by the copies the arrival makes (admitted, then merged board):
  // built once by admission, then only read.
  SharedBox<Summary> admitted;
  SharedBox<Summary> off_plans;  // a stale machine: its plan rows alone
  int64_t admitted_not_shown = 0;  // what admission counted for admitted
  friend bool operator==(const BoardMachine&, const BoardMachine&) = default;
};
KESH_JSON_RECORD(BoardMachine,
                 KESH_F(id, "id", json::Use<notedId<idOf::kMachine>>{}),
                 KESH_F(name, "name"),
                 KESH_F(build, "build", json::kOmitEmpty),
                 KESH_F(presence, "presence"),
                 KESH_F(received_at, "received_at", json::kTimeNano),
                 KESH_F(summary, "summary", json::kOmitEmpty));

// What is kept of the text a summary came as once it is decoded: enough to
// tell which machine's report carries the same text (admission's supplier),
// and whether the next pull brings the same text again, without holding the
// text a second time.
struct textMark {
  uint64_t hash = 0;
  size_t size = 0;  // 0: no text
  static textMark Of(std::string_view text);
  bool empty() const { return size == 0; }
  // Whether text is (but for a hash collision) the text marked.
  bool Marks(std::string_view text) const;
  friend bool operator==(const textMark&, const textMark&) = default;
};

// A person's summary as received: decoded when it reads as a Summary, and
// the mark of the text as it came either way. The decoded value is shared
// by every copy of the board (admitted, merged, the page's reads) and
// changed only through Edit, which copies it first when shared.
//
// Admission keeps the mark and what it counted, so the next pull, bringing
// the same text for the same person, takes the admitted summary as it is.
struct personSummary {
  SharedBox<Summary> decoded;
  textMark raw;            // of the text exactly as received, decoded or not
  std::string unreadable;  // the text when it did not decode
  int64_t not_shown = 0;   // what admission of the text counted
  // Working: decoded is the previous pull's admitted summary of the same
  // text, to be taken as admitted (admission clears it).
  bool taken = false;
  friend bool operator==(const personSummary&, const personSummary&) = default;
};

// What one report says about its machine, as the merge gathers it.
struct machineFact {
  std::string machine;  // the report's machine id; empty when unknown
  std::string presence;
  std::string capacity;
  int64_t waiting = 0;  // things waiting on the owner in its report
  bool capacity_dropped = false;
  friend bool operator==(const machineFact&, const machineFact&) = default;
};

// The machine id of every row of a person's merged agents, questions and
// completed lists, parallel to them.
struct rowsOn {
  std::vector<std::string> agents;
  std::vector<std::string> questions;
  std::vector<std::string> completed;
  friend bool operator==(const rowsOn&, const rowsOn&) = default;
};

struct BoardPerson {
  std::string person_id;
  std::string login;
  std::string name;
  std::string role;
  std::string presence;
  std::string access;
  std::string access_note;
  Time received_at;
  Time joined_at;
  std::vector<BoardMachine> machines;
  personSummary summary;
  // Working.
  int64_t not_shown = 0;
  std::vector<machineFact> macs;
  rowsOn on;

  // The things waiting on the owner over every machine fact.
  int64_t Attention() const;
  friend bool operator==(const BoardPerson&, const BoardPerson&) = default;
};

}  // namespace kesh::team

namespace kesh::json {
template <>
struct Codec<team::personSummary> {
  static constexpr std::string_view kTypeName = "team.Summary";
  static void Encode(Writer& w, const team::personSummary& s);
  static Status Decode(DecodeState& st, const Value& v, team::personSummary& out);
  static bool IsEmpty(const team::personSummary& s) {
    return !s.decoded && s.unreadable.empty();
  }
  // Decoded from its text alone (kept as it came).
  static constexpr bool kReadsText = true;
};
}  // namespace kesh::json

namespace kesh::team {

KESH_JSON_RECORD(BoardPerson,
                 KESH_F(person_id, "person_id", json::Use<notedId<idOf::kPerson>>{}),
                 KESH_F(login, "login", json::Use<notedId<idOf::kLogin>>{}),
                 KESH_F(name, "name"),
                 KESH_F(role, "role"),
                 KESH_F(presence, "presence"),
                 KESH_F(access, "access"),
                 KESH_F(access_note, "access_note"),
                 KESH_F(received_at, "received_at", json::kTimeNano),
                 KESH_F(joined_at, "joined_at", json::kTimeNano),
                 KESH_F(machines, "machines"),
                 KESH_F(summary, "summary", json::kOmitEmpty));

// One team as the service lists or returns it.
struct TeamRecord {
  std::string id;
  std::string name;
  std::string role;
  std::vector<BoardRepo> repos;
  int64_t member_count = 0;
  std::string access;
  std::string access_note;
  // The membership team.json keeps for it.
  team::Membership Membership() const;
  friend bool operator==(const TeamRecord&, const TeamRecord&) = default;
};
KESH_JSON_RECORD(TeamRecord,
                 KESH_F(id, "id"),
                 KESH_F(name, "name"),
                 KESH_F(role, "role"),
                 KESH_F(repos, "repos"),
                 KESH_F(member_count, "member_count"),
                 KESH_F(access, "access"),
                 KESH_F(access_note, "access_note"));

struct Board {
  std::string team_id;
  std::string team;
  std::vector<BoardRepo> repos;
  // Shared person by person between copies of the board (the admitted and
  // the merged one): a person the merge leaves as it was is held once.
  SharedList<BoardPerson> people;
  Time at;
  std::string status;
  std::string cursor;
  // Working: root tasks offered on the board that nobody has taken.
  std::vector<SummaryTask> not_taken;

  // The role of the first person with exactly this login; empty for none.
  std::string Role(std::string_view login) const;
  int64_t MembersTotal() const { return static_cast<int64_t>(people.size()); }
  // The team as the board describes it, with that login's role.
  TeamRecord Record(std::string_view login) const;
  friend bool operator==(const Board&, const Board&) = default;
};
KESH_JSON_RECORD(Board,
                 KESH_F(team_id, "team_id"),
                 KESH_F(team, "team"),
                 KESH_F(repos, "repos"),
                 KESH_F(people, "people"),
                 KESH_F(at, "at", json::kTimeNano),
                 KESH_F(status, "status"),
                 KESH_F(cursor, "cursor", json::kOmitEmpty));

}  // namespace kesh::team
