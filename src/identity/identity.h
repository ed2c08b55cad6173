#pragma once
// Who owns this machine, and how far to trust the answer: verified through
// the team sign-in kept in team.json, else asserted by the global git
// settings, else the operating system's account. Nothing here fails: every
// unreadable, unsafe or incomplete source falls through to the next.
//
// A Resolver holds the process-wide state: the verified identity of the
// last look (re-read at most every 5 s, under a mutex, so concurrent callers
// read team.json once per window) and the unverified identity, computed
// once for the resolver's life. Safe for concurrent use. The free functions
// use one resolver for the whole process.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/text/secret.h"
#include "gitenv/run.h"
#include "platform/env.h"

namespace kesh::identity {

inline constexpr std::string_view kVerifiedGithub = "verified \u00b7 github";
inline constexpr std::string_view kAssertedGitConfig = "asserted \u00b7 git config";
inline constexpr std::string_view kMachineAccount = "machine account";

inline constexpr std::string_view kTeamStateFile = "team.json";

struct Identity {
  std::string Display;
  std::string Login;  // only when verified
  std::string Email;
  std::string Provenance;
  friend bool operator==(const Identity&, const Identity&) = default;
};
KESH_JSON_RECORD(Identity, KESH_F(Display, "display"), KESH_F(Login, "login", json::kOmitEmpty),
                 KESH_F(Email, "email", json::kOmitEmpty), KESH_F(Provenance, "provenance"));

// The keys of team.json this component reads; the file is the team sync's.
struct SignIn {
  Secret key;
  std::string login;
  std::string name;
  std::string email;
};
KESH_JSON_RECORD(SignIn, KESH_F(key, "key"), KESH_F(login, "login"), KESH_F(name, "name"),
                 KESH_F(email, "email"));

// The state folder: KESH_STATE_DIR trimmed when not blank, else the
// platform's default; empty when neither gives an absolute folder (no home).
std::string StateDir(const platform::EnvLookup& env);

// The verified identity in <state_dir>/team.json: only when the file is a
// regular file (not a link) owned by this user that lets no group or other
// user in, parses, and has a login and a key that are not blank.
std::optional<Identity> ReadTeamStateFile(const std::string& state_dir);

// The operating system's account of this process.
struct Account {
  std::string full_name;  // the GECOS field up to its first comma
  std::string user_name;
};
std::optional<Account> CurrentAccount();
// The GECOS field's full name: the text before its first comma.
std::string_view GecosName(std::string_view gecos);

struct Options {
  // Where team.json is read; the default reads StateDir(ProcessEnv()).
  std::function<std::optional<Identity>()> read_team_state;
  // Times the verified look's window; borrowed, outlives the resolver;
  // nullptr is the system clock.
  const Clock* clock = nullptr;
  std::chrono::nanoseconds verified_ttl = std::chrono::seconds(5);
  // Each git look-up inherits the process's environment; one that has not
  // answered by the deadline counts as empty.
  gitenv::Runner run = gitenv::RunLocal;
  std::chrono::milliseconds git_deadline{5000};
  std::function<std::optional<Account>()> account = CurrentAccount;
};

class Resolver {
 public:
  explicit Resolver(Options options = {});

  // Verified when found, else Unverified.
  Identity Resolve();
  std::optional<Identity> Verified();
  Identity Unverified();

 private:
  std::string GitGlobal(const char* key);

  Options options_;
  std::mutex mu_;
  bool looked_ = false;               // guarded by mu_
  Time looked_at_{};                  // guarded by mu_
  std::optional<Identity> verified_;  // guarded by mu_
  std::once_flag unverified_once_;
  Identity unverified_;  // written once under unverified_once_
};

Identity Resolve();
std::optional<Identity> Verified();
Identity Unverified();

}  // namespace kesh::identity
