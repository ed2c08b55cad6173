#pragma once
// What this machine knows about its place in teams: team.json in the state
// folder, read and written whole. The machine key is a Secret everywhere but
// in the file itself (mode 0600), which Save alone writes in clear.
//
// A State is a plain value owned by whoever loaded it; copying it copies
// every list (so a copy handed across a lock shares nothing). No lock of its
// own; several processes may write the file, each write replacing it whole.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/text/secret.h"
#include "base/time.h"
#include "platform/env.h"

namespace kesh::team {

// The file's name in the state folder.
inline constexpr std::string_view kStateFile = "team.json";
// The hosted team service, used when neither the environment nor the file
// names one.
inline constexpr std::string_view kHostedServiceURL = "https://team.kesh.dev";
// Overrides the service address on every call.
inline constexpr std::string_view kServiceURLEnv = "KESH_TEAM_SERVICE_URL";

// One team this machine is on.
struct Membership {
  std::string id;
  std::string name;
  std::string role;
  std::vector<std::string> repos;  // the team's remotes, as the service spells them

  // The remote, trimmed and lower-cased, is one of repos (likewise); a blank
  // remote never is.
  bool Has(std::string_view remote) const;
  // The first of repos equal to the remote (trimmed, lower-cased), in the
  // team's spelling; the remote unchanged when none is.
  std::string Canonical(std::string_view remote) const;
  friend bool operator==(const Membership&, const Membership&) = default;
};
KESH_JSON_RECORD(Membership,
                 KESH_F(id, "id"),
                 KESH_F(name, "name"),
                 KESH_F(role, "role"),
                 KESH_F(repos, "repos"));

// A teammate's plan row the owner hid.
struct HiddenPlan {
  std::string row;
  Time at;
  std::optional<Time> back_at;  // when it came to wait on the owner
  friend bool operator==(const HiddenPlan&, const HiddenPlan&) = default;
};
KESH_JSON_RECORD(HiddenPlan,
                 KESH_F(row, "row"),
                 KESH_F(at, "at", json::kTimeNano),
                 KESH_F(back_at, "back_at", json::kTimeNano, json::kOmitEmpty));

// The whole of team.json.
struct State {
  std::string service;  // the address signed in to, as the sign-in spelled it
  Secret key;           // the machine key; "[withheld]" in every form but the file
  std::string login;
  std::string name;
  std::string email;
  Time signed_in_at;
  // nullopt: never written (null); a present empty list: every team left.
  std::optional<std::vector<Membership>> teams;
  std::string mode;  // "team" or "solo"; empty before the first sign-in
  std::string selected;
  std::vector<HiddenPlan> hidden_plans;
  bool plans_mine = false;

  // Login and key, trimmed, both non-empty.
  bool SignedIn() const;
  // kModeSignedOut, kModeNone, kModeSolo or kModeTeam (mode.h).
  std::string_view TopicMode() const;
  // The mode, trimmed, is "solo" in any case.
  bool SoloSwitch() const;
  // KESH_TEAM_SERVICE_URL trimmed when not blank, else service trimmed when
  // not blank (one trailing "/" dropped from either), else kHostedServiceURL.
  std::string ServiceURL() const;
  std::string ServiceURL(const platform::EnvLookup& env) const;
  // hostOf(ServiceURL()).
  std::string Host() const;
  // The first membership whose id is exactly id.
  std::optional<Membership> Find(std::string_view id) const;
  // The memberships (none when the list is absent).
  const std::vector<Membership>& Teams() const;

  friend bool operator==(const State&, const State&) = default;
};
KESH_JSON_RECORD(State,
                 KESH_F(service, "service"),
                 KESH_F(key, "key"),
                 KESH_F(login, "login"),
                 KESH_F(name, "name"),
                 KESH_F(email, "email", json::kOmitEmpty),
                 KESH_F(signed_in_at, "signed_in_at", json::kTimeNano, json::kOmitZero),
                 KESH_F(teams, "teams"),
                 KESH_F(mode, "mode"),
                 KESH_F(selected, "selected"),
                 KESH_F(hidden_plans, "hidden_plans", json::kOmitEmpty),
                 KESH_F(plans_mine, "plans_mine", json::kOmitEmpty));

// Prints the state's JSON with the key withheld.
std::ostream& operator<<(std::ostream& os, const State& s);

// team.json of the state folder. A missing file is an empty state (signed
// out). The file is opened once, without following a link, and its mode is
// checked on the opened file before anything is read from it. Errors: a file
// that group or others may read is refused (FailedPrecondition, the chmod
// sentence); one that does not decode: "<path> does not read as team state:
// <decoder's error>"; any other open, stat or read error unchanged.
[[nodiscard]] Result<State> Load(const std::string& state_dir);
// Creates the folder (0755) when missing and writes team.json atomically
// with mode 0600: JSON indented by two spaces, the key in clear, a final
// newline. A failed Save leaves the previous file whole.
[[nodiscard]] Status Save(const std::string& state_dir, const State& state);

// The address trimmed, without everything up to the first "://", without
// one trailing "/".
std::string hostOf(std::string_view address);
// Both trimmed and without one trailing "/", equal ignoring case.
bool sameService(std::string_view a, std::string_view b);

// What a confirmed sign-in replies with.
struct SignInReply {
  Secret key;
  std::string login;
  std::string name;
  std::string email;
};

// Whether a sign-in changes who this machine is on the service, from the
// state as it was.
struct IdentityChange {
  bool changed = false;  // another service or another login
  int64_t dropped = 0;   // memberships the old state held (set when changed)
  std::string was_host;  // hostOf the old service (set when changed)
  std::string was_login; // the old login, trimmed (set when changed)
};
IdentityChange newIdentity(const State& before, std::string_view address,
                           std::string_view login);

// The change a confirmed sign-in makes: another identity drops the teams and
// the selection (hidden plans stay); the address, key, login, name, e-mail
// and time are set; an empty mode becomes "team". Returns the comparison.
IdentityChange applySignIn(State& state, std::string_view address, const SignInReply& reply,
                           Time now);

}  // namespace kesh::team
