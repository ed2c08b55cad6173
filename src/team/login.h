#pragma once
// Signing this machine in: one Run asks the team service for a code, shows
// it with the page where a person types it, asks the service to finish at a
// steady pace until the person typed it, was refused, let it expire or
// cancelled, and on confirmation writes the new identity and key into
// team.json. Anyone may Read the flow's state while it runs.
//
// Threads: Read and Cancel may come from any thread while Run runs on one;
// the lock guards only the state and the cancel function and is never held
// across a call to the service, the observer or the callbacks. One Run at a
// time per Login: a second one is refused, not queued.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "team/client.h"
#include "team/state.h"
#include "base/sync/mutex.h"

namespace kesh::team {

inline constexpr Sentinel kErrLoginInFlight{"a sign-in is already waiting on this machine",
                                            Code::kFailedPrecondition};
// The flow's own deadline passed before the code was used.
inline constexpr Sentinel kErrCodeExpired{"the device code expired", Code::kDeadlineExceeded};

// The words of LoginState::state.
inline constexpr std::string_view kLoginIdle = "idle";
inline constexpr std::string_view kLoginWaiting = "waiting";
inline constexpr std::string_view kLoginConfirmed = "confirmed";
inline constexpr std::string_view kLoginRefused = "refused";

// What the flow shows now. idle: no flow, or a cancelled one (its
// sentence); waiting: the sentence, and the code and page once the service
// answered; confirmed: the login and sentence; refused: the sentence.
struct LoginState {
  std::string state;
  std::string user_code;
  std::string verification_uri;
  std::string sentence;
  std::string login;
  // verification_uri is https://, or http:// on this machine: safe to open.
  bool openable() const;
  friend bool operator==(const LoginState&, const LoginState&) = default;
};
// Its JSON form, which the team page's inputs key is written from.
KESH_JSON_RECORD(LoginState,
    KESH_F(state, "state"),
    KESH_F(user_code, "user_code"),
    KESH_F(verification_uri, "verification_uri"),
    KESH_F(sentence, "sentence"),
    KESH_F(login, "login"));

// The machine id this state folder signs in and checks in with: the one the
// team service gave it when the id it asked for was another person's (kept
// in team-machine-id in the state folder), else platform::MachineID. A kept
// file that is missing, unreadable or not a machine id counts as none.
std::string MachineIDOf(const std::string& state_dir);
// Keeps id as the state folder's machine id (removes the kept one when id
// is the folder's own). Errors: the write's or the removal's.
[[nodiscard]] Status KeepMachineID(const std::string& state_dir, std::string_view id);

// A change to the team state; applied to the freshest state there is.
using StateChange = std::function<void(State&)>;
// Applies the change to the team state and writes it.
using StateCommit = std::function<Status(const StateChange&)>;

struct LoginOptions {
  // None: team.json of the state folder is read, changed and written here.
  StateCommit commit;
  // Called with the flow's context after a confirmed sign-in.
  std::function<void(const Context&)> confirmed;
  // Paces the polling and dates the sign-in; it must outlive the Login.
  const Clock* clock = &SystemClock();
};

class Login {
 public:
  using Observer = std::function<void(const LoginState&)>;

  Login() = default;
  explicit Login(LoginOptions options) : options_(std::move(options)) {}
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  // One sign-in through client (dialled at the service, no key needed),
  // team.json and team-cache.json being in state_dir. The observer, when
  // given, sees every state Run sets but the first. Errors:
  // kErrLoginInFlight while another Run waits (nothing changes); the
  // service's Refusal; the start's unreachable error; kErrCodeExpired;
  // the write's error; the context's error when it ended or
  // Cancel came.
  Status Run(const Context& ctx, const Client& client, const std::string& state_dir,
             const Observer& observer = {});
  // A copy of the state; idle with nothing else before any Run.
  LoginState Read() const;
  // Ends a waiting flow (idle, the cancelled sentence); any other state is
  // left as it is. The running Run returns the context's error.
  void Cancel();

 private:
  // Replaces the state when the flow gen still owns it and, unless
  // confirmed, is still waiting (Cancel or a newer Run wins); true when it
  // did.
  bool set(uint64_t gen, LoginState next);
  Status write(const std::string& state_dir, const StateChange& change);

  LoginOptions options_;
  mutable kesh::Mutex mu_;
  LoginState state_ KESH_GUARDED_BY(mu_);
  CancelFunc cancel_ KESH_GUARDED_BY(mu_);
  uint64_t gen_ KESH_GUARDED_BY(mu_) = 0;  // the newest Run's number
};

// The sentence of a failed start: the refusal's, else the could-not-be-
// reached sentence naming the client's host.
std::string loginFailure(const Client& client, const Error& err);

}  // namespace kesh::team
