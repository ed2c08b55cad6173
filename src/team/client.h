#pragma once
// This machine's road to the team service: one call per service route,
// each one HTTP exchange with JSON bodies. A caller tells two kinds of
// failure apart: a Refusal (base/error.h), one finished sentence for the
// person, from the service's error reply or made here before anything was
// sent; and an error matching kErrUnreachable, when the service could not
// be reached or gave no usable answer. Anything else is this machine's own
// fault.
//
// A Client is read-only after Dial and safe for concurrent use; each call
// ends when its context is done.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/text/secret.h"
#include "team/board.h"
#include "team/state.h"
#include "team/summary.h"

namespace kesh::team {

inline constexpr Sentinel kErrUnreachable{"the team service is unreachable", Code::kUnavailable};
// Beside kErrUnreachable: a write sent under its idempotency key that the
// service may have made, its answer never received (its connection lost,
// its time run out, or the service still running it when the call ended).
inline constexpr Sentinel kErrMaybeWritten{"the team service may have made this write", Code::kUnavailable};

struct LoginStart {
  std::string login_id;
  std::string user_code;
  std::string verification_uri;
  int64_t interval = 0;    // seconds
  int64_t expires_in = 0;  // seconds
  std::string sentence;
};
KESH_JSON_RECORD(LoginStart,
                 KESH_F(login_id, "login_id"),
                 KESH_F(user_code, "user_code"),
                 KESH_F(verification_uri, "verification_uri"),
                 KESH_F(interval, "interval"),
                 KESH_F(expires_in, "expires_in"),
                 KESH_F(sentence, "sentence"));

struct LoginRequest {
  std::string login_id;
  std::string machine;
  std::string machine_name;
  std::string build;
};
KESH_JSON_RECORD(LoginRequest,
                 KESH_F(login_id, "login_id"),
                 KESH_F(machine, "machine"),
                 KESH_F(machine_name, "machine_name"),
                 KESH_F(build, "build"));

struct LoginFinish {
  std::string state;
  Secret key;
  std::string login;
  std::string name;
  std::string email;
  std::string sentence;
  int64_t interval = 0;
  std::string machine_id;  // the id the key belongs to
};
KESH_JSON_RECORD(LoginFinish,
                 KESH_F(state, "state"),
                 KESH_F(key, "key"),
                 KESH_F(login, "login"),
                 KESH_F(name, "name"),
                 KESH_F(email, "email"),
                 KESH_F(sentence, "sentence"),
                 KESH_F(interval, "interval"),
                 KESH_F(machine_id, "machine_id", json::kOmitEmpty));

struct Candidate {
  std::string remote;
  std::string visibility;
  std::string access;
  bool app_installed = false;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};
KESH_JSON_RECORD(Candidate,
                 KESH_F(remote, "remote"),
                 KESH_F(visibility, "visibility"),
                 KESH_F(access, "access"),
                 KESH_F(app_installed, "app_installed"));

struct Invitation {
  std::string team;
  std::string team_id;
  std::string from;
  std::string github_login;
  std::vector<std::string> repos;
  std::string access;
  std::string sentence;
  std::string code;
  bool emailed = false;
  friend bool operator==(const Invitation&, const Invitation&) = default;
};
KESH_JSON_RECORD(Invitation,
                 KESH_F(team, "team"),
                 KESH_F(team_id, "team_id"),
                 KESH_F(from, "from"),
                 KESH_F(github_login, "github_login"),
                 KESH_F(repos, "repos"),
                 KESH_F(access, "access"),
                 KESH_F(sentence, "sentence"),
                 KESH_F(code, "code"),
                 KESH_F(emailed, "emailed"));

class Client {
 public:
  // Errors: a Refusal for an address without scheme or host, and for a
  // plain-HTTP address whose host is not this machine (the key goes in
  // every request).
  [[nodiscard]] static Result<Client> Dial(std::string_view address, std::string key);

  // The address as Dial normalised it; its host with the port.
  const std::string& Base() const { return base_; }
  const std::string& Host() const { return host_; }

  // Tests fix the idempotency keys and shorten the exchange bound.
  void SetIdempotency(std::function<std::string()> idem) { idem_ = std::move(idem); }
  void SetTimeout(Duration timeout) { timeout_ = timeout; }

  Result<team::LoginStart> LoginStart(const Context& ctx) const;
  // A confirmed reply whose key is not of the minted form is a Refusal.
  Result<team::LoginFinish> LoginFinish(const Context& ctx, std::string_view login_id,
                                        std::string_view machine, std::string_view machine_name,
                                        std::string_view build) const;
  Result<std::vector<TeamRecord>> Teams(const Context& ctx) const;
  Result<TeamRecord> Create(const Context& ctx, std::string_view name,
                            const std::vector<std::string>& repos) const;
  // Runs the summary gate first; a refused summary is not sent. The board
  // is decoded from the reply as it arrives, its whole text never held;
  // every codec of that decode sees `decoding` (a fresh state when null).
  // The decode charges the board's intake budget (team/intake.h): the
  // state's when it carries one (reset for each attempt), else one of the
  // call's own. A board past it fails with kErrBoardTooHeavy, not as an
  // unreachable service, and no more of the reply is read.
  Result<Board> Checkin(const Context& ctx, const Membership& m, const Summary& s,
                        json::DecodeState* decoding = nullptr) const;
  Result<std::vector<Candidate>> Candidates(const Context& ctx) const;
  Result<TeamRecord> AddRepo(const Context& ctx, std::string_view team,
                             std::string_view remote) const;
  Result<TeamRecord> RemoveRepo(const Context& ctx, std::string_view team,
                                std::string_view remote) const;
  Result<std::vector<Invitation>> Invites(const Context& ctx) const;
  Result<Invitation> Invite(const Context& ctx, std::string_view team, std::string_view login,
                            std::string_view email) const;
  Result<TeamRecord> Join(const Context& ctx, std::string_view code) const;
  Status Leave(const Context& ctx, std::string_view team) const;
  // action: "remove", "promote", "demote" or "unsuspend".
  Status Person(const Context& ctx, std::string_view team, std::string_view login,
                std::string_view action) const;
  Result<TeamRecord> Rename(const Context& ctx, std::string_view team, std::string_view name) const;
  Status Delete(const Context& ctx, std::string_view team) const;

  // Plan copies (plan_copies.cpp). PutPlanCopy refuses before sending a
  // copy without a key, of a repository not on the team (wrapping
  // kErrShape) or failing GuardCopy; then gives the exchange's error.
  Status PutPlanCopy(const Context& ctx, const Membership& m, const PlanCopy& copy) const;
  // Another machine's copy of a plan; etag: the hash held, or empty. A 304
  // gives not_modified and an empty copy.
  struct fetchedCopy {
    PlanCopy copy;
    bool not_modified = false;
  };
  Result<fetchedCopy> GetPlanCopy(const Context& ctx, std::string_view team,
                                  std::string_view machine, std::string_view plan,
                                  std::string_view etag) const;
  // The one exchange of both: 404 gives kErrServiceKeepsNoCopies without
  // the Kesh-Plan-Copies header, else kErrNoCopy; 304 the status alone; a
  // body over 266,240 bytes, a 5xx and a 4xx without a sentence are
  // unreachable; another 4xx is the service's Refusal.
  struct planReply {
    int status = 0;
    std::string body;
  };
  Result<planReply> planCall(const Context& ctx, std::string_view method, const std::string& path,
                             std::string_view etag, const PlanCopy* body) const;

  // Where a 2xx reply's body goes as it arrives, instead of being
  // collected. Begin comes before each attempt: what a failed attempt fed
  // is thrown away. A failure of Take ends the call, not sent again, as a
  // reply that did not decode.
  class bodyReader {
   public:
    virtual void Begin() = 0;
    [[nodiscard]] virtual Status Take(std::string_view piece) = 0;

   protected:
    ~bodyReader() = default;
  };

  // The one exchange every call goes through. body: JSON text or none.
  // Gives the reply's body when its status is below 400 (empty when a
  // reader took it).
  struct exchange {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    bool idempotent = false;
    bodyReader* reader = nullptr;  // borrowed for the call
  };
  [[nodiscard]] Result<std::string> Do(const Context& ctx, const exchange& x) const;

 private:
  Client() = default;
  std::string base_;
  std::string host_;
  std::string key_;
  std::function<std::string()> idem_;
  Duration timeout_ = std::chrono::seconds(15);
};

// The sentence of a 5xx reply: its error sentence, else the status line and
// the trimmed body (at most 8192 bytes of it), else the status line.
std::string readSentence(int status, std::string_view body);
// "404 Not Found".
std::string statusLine(int status);
// The key has the form the service mints: "ksh_" and 64 lower-case hex digits.
bool WellFormedKey(std::string_view key);
// The host (a port allowed) is this machine: localhost, 127.0.0.0/8 or ::1.
bool loopbackHost(std::string_view host);

}  // namespace kesh::team
