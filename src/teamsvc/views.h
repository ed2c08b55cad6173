/*
 * Pairs plain structs with KESH_JSON_RECORD lines that tie their members to JSON names, for
 * json::Encode and json::Decode to use. A sign-in runs through three of them: LoginStart hands out
 * a login_id, FinishLoginReq sends it back, and FinishLoginReply tells by its state whether the
 * sign-in is confirmed. Team creation takes a CreateTeamReq and is answered with a TeamView. A
 * member and its KESH_F entry have to be changed together.
 */
#pragma once
// The records the team service's sign-in and team calls read and answer
// with: a team repository, a team as one member sees it, the repositories a
// person could share, and the device-flow sign-in's start and finish.
// Plain values; safe to share.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"

namespace kesh::teamsvc {

struct Repo {
  std::string remote, visibility, added_by;
  Time added_at;
};
KESH_JSON_RECORD(Repo, KESH_F(remote, "remote"), KESH_F(visibility, "visibility", json::kOmitEmpty),
                 KESH_F(added_by, "added_by", json::kOmitEmpty), KESH_F(added_at, "added_at", json::kTimeNano));

// Built by position in the tests, as CreateTeamReq{name, repos}, so the order of the members
// matters.
struct CreateTeamReq {
  std::string name;
  std::vector<std::string> repos;
};
KESH_JSON_RECORD(CreateTeamReq, KESH_F(name, "name"), KESH_F(repos, "repos"));

struct NameReq {
  std::string name;
};
KESH_JSON_RECORD(NameReq, KESH_F(name, "name"));

struct RemoteReq {
  std::string remote;
};
KESH_JSON_RECORD(RemoteReq, KESH_F(remote, "remote"));

struct SentenceReply {
  std::string sentence;
};
KESH_JSON_RECORD(SentenceReply, KESH_F(sentence, "sentence"));

// A team as one member sees it. `repos` is null for a team without any.
struct TeamView {
  std::string id, name, role;
  // Optional, to keep null apart from an empty list; CandidatesReply below writes an array in
  // either case.
  std::optional<std::vector<Repo>> repos;
  int64_t member_count = 0;
  Time created_at;
  std::string access, access_note, status;
};
// access_note is the one member left out when empty; the others are written even then.
KESH_JSON_RECORD(TeamView, KESH_F(id, "id"), KESH_F(name, "name"), KESH_F(role, "role"), KESH_F(repos, "repos"),
                 KESH_F(member_count, "member_count"), KESH_F(created_at, "created_at", json::kTimeNano),
                 KESH_F(access, "access"), KESH_F(access_note, "access_note", json::kOmitEmpty),
                 KESH_F(status, "status"));

// A repository the forge says a login may write to.
struct WritableRepo {
  // Has no JSON record, so it is not itself something to encode or decode.
  std::string remote, visibility, access;
};

struct Candidate {
  std::string remote, visibility;
  bool on_this_machine = false;
  bool app_installed = false;
  std::string access, sentence;
};
KESH_JSON_RECORD(Candidate, KESH_F(remote, "remote"), KESH_F(visibility, "visibility"),
                 KESH_F(on_this_machine, "on_this_machine"), KESH_F(app_installed, "app_installed"),
                 KESH_F(access, "access", json::kOmitEmpty), KESH_F(sentence, "sentence"));

struct CandidatesReply {
  // kAlwaysArray makes an empty list go out as [], so a reader can loop over it without a null
  // check.
  std::vector<Candidate> repos;  // never null
  std::string sentence;
  Time checked_at;
};
KESH_JSON_RECORD(CandidatesReply, KESH_F(repos, "repos", json::kAlwaysArray), KESH_F(sentence, "sentence"),
                 KESH_F(checked_at, "checked_at", json::kTimeNano));

// login_id is what the caller has to keep: the finish call names the sign-in by it.
struct LoginStart {
  std::string login_id, user_code, verification_uri;
  // The zeros matter: without them a default-made record would hold indeterminate numbers.
  int64_t expires_in = 0, interval = 0;
  std::string sentence;
};
KESH_JSON_RECORD(LoginStart, KESH_F(login_id, "login_id"), KESH_F(user_code, "user_code"),
                 KESH_F(verification_uri, "verification_uri"), KESH_F(expires_in, "expires_in"),
                 KESH_F(interval, "interval"), KESH_F(sentence, "sentence"));

struct FinishLoginReq {
  // Callers fill these by position, and all four are strings: swapping two would still compile and
  // send values under the wrong names.
  std::string login_id, machine, machine_name, build;
};
KESH_JSON_RECORD(FinishLoginReq, KESH_F(login_id, "login_id"), KESH_F(machine, "machine"),
                 KESH_F(machine_name, "machine_name"), KESH_F(build, "build"));

struct FinishLoginReply {
  std::string state, sentence, login, name, email, person_id, machine_id, key;
  int64_t interval = 0, expires_in = 0;
};
// Only state and sentence are always written. A reply with those and an interval of 5 encodes
// three members, so a reader must take a missing key or person_id as empty.
KESH_JSON_RECORD(FinishLoginReply, KESH_F(state, "state"), KESH_F(sentence, "sentence"),
                 KESH_F(login, "login", json::kOmitEmpty), KESH_F(name, "name", json::kOmitEmpty),
                 KESH_F(email, "email", json::kOmitEmpty), KESH_F(person_id, "person_id", json::kOmitEmpty),
                 KESH_F(machine_id, "machine_id", json::kOmitEmpty), KESH_F(key, "key", json::kOmitEmpty),
                 KESH_F(interval, "interval", json::kOmitEmpty), KESH_F(expires_in, "expires_in", json::kOmitEmpty));

}  // namespace kesh::teamsvc
