#include "team/login.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/path.h"

#include "base/duration.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/sync/ticker.h"
#include "base/url.h"
#include "platform/team_machine.h"
#include "team/cache.h"
#include "team/identity.h"
#include "team/words.h"

namespace kesh::team {
namespace {

// The machine's own deadline is never nearer than this after the code is
// shown, whatever the service says.
constexpr int64_t kMinExpirySeconds = 900;
// The pace when the service offers none.
constexpr int64_t kDefaultIntervalSeconds = 5;
// Bounds on the service's numbers, so a wild one cannot overflow the time
// arithmetic: a year to expire, a day between polls.
constexpr int64_t kMaxExpirySeconds = 365 * 24 * 3600;
constexpr int64_t kMaxIntervalSeconds = 24 * 3600;

Duration seconds(int64_t n) { return n * kSecond; }

constexpr std::string_view kMachineIDFile = "team-machine-id";

// "m_" and up to 64 lower-case letters, digits or '_': what the service
// mints, and nothing a file could smuggle into a request.
bool isMachineID(std::string_view id) {
  if (!id.starts_with("m_") || id.size() < 3 || id.size() > 66) return false;
  return std::ranges::all_of(id.substr(2), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Duration startInterval(int64_t offered) {
  return seconds(offered < 1 ? kDefaultIntervalSeconds : std::min(offered, kMaxIntervalSeconds));
}

LoginState shown(std::string_view state, std::string sentence, std::string login = "") {
  LoginState s;
  s.state = std::string(state);
  s.sentence = std::move(sentence);
  s.login = std::move(login);
  return s;
}

}  // namespace

std::string MachineIDOf(const std::string& state_dir) {
  Result<std::string> kept = ReadFileBoundedNoFollow(path::Join(state_dir, std::string(kMachineIDFile)), 256);
  if (kept) {
    const std::string id(TrimSpace(*kept));
    if (isMachineID(id)) return id;
  }
  return platform::MachineID(state_dir);
}

Status KeepMachineID(const std::string& state_dir, std::string_view id) {
  const std::string file = path::Join(state_dir, std::string(kMachineIDFile));
  if (id == platform::MachineID(state_dir)) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return Fail(Code::kIoError, fmt::format("removing {}: {}", file, std::strerror(errno)));
    return Ok();
  }
  if (!isMachineID(id)) return Fail(Code::kInvalidArgument, fmt::format("{} is not a machine id", Quote(id)));
  return atomicfile::Write(file, std::string(id) + "\n", 0600);
}

std::string loginFailure(const Client& client, const Error& err) {
  if (const Refusal* r = AsRefusal(err)) return r->sentence;
  return Unreachable(client.Host(), err);
}

bool LoginState::openable() const {
  std::optional<ParsedURL> u = ParseURL(verification_uri);
  if (!u || u->host.empty()) return false;
  return u->scheme == "https" || (u->scheme == "http" && loopbackHost(u->host));
}

LoginState Login::Read() const {
  kesh::MutexLock lock(mu_);
  if (state_.state.empty()) return shown(kLoginIdle, "");
  return state_;
}

void Login::Cancel() {
  CancelFunc cancel;
  {
    kesh::MutexLock lock(mu_);
    cancel = std::exchange(cancel_, nullptr);
    if (state_.state == kLoginWaiting) state_ = shown(kLoginIdle, LoginCancelled());
  }
  if (cancel) cancel();
}

bool Login::set(uint64_t gen, LoginState next) {
  kesh::MutexLock lock(mu_);
  if (gen != gen_) return false;
  // A confirmed sign-in is already written, so it is shown even after a
  // Cancel that came too late to stop it.
  if (state_.state != kLoginWaiting && next.state != kLoginConfirmed) return false;
  state_ = std::move(next);
  return true;
}

Status Login::write(const std::string& state_dir, const StateChange& change) {
  if (options_.commit) return options_.commit(change);
  KESH_ASSIGN_OR_RETURN(State state, Load(state_dir));
  change(state);
  return Save(state_dir, state);
}

Status Login::Run(const Context& ctx, const Client& client, const std::string& state_dir,
                  const Observer& observer) {
  const Clock& clock = *options_.clock;
  ContextAndCancel flow;
  uint64_t gen = 0;
  {
    kesh::MutexLock lock(mu_);
    if (state_.state == kLoginWaiting) return Fail(kErrLoginInFlight);
    flow = WithCancel(ctx);
    cancel_ = flow.cancel;
    gen = ++gen_;
    state_ = shown(kLoginWaiting, LoginAsking());
  }
  const ScopeExit end([&] {
    flow.cancel();
    kesh::MutexLock lock(mu_);
    if (gen_ == gen) cancel_ = nullptr;
  });
  // Each change is shown to the observer only when it took: after Cancel
  // (or a newer Run) this flow changes nothing.
  const auto show = [&](const LoginState& next) {
    if (set(gen, next) && observer) observer(next);
  };
  const auto refuse = [&](std::string sentence) { show(shown(kLoginRefused, std::move(sentence))); };
  const auto stopped = [&]() -> Status {
    refuse(LoginStopped());
    return flow.ctx.Err();
  };

  Result<team::LoginStart> start = client.LoginStart(flow.ctx);
  if (!start) {
    if (flow.ctx.IsDone()) return stopped();
    refuse(loginFailure(client, start.error()));
    return Fail(std::move(start).error());
  }
  LoginState waiting = shown(kLoginWaiting, start->sentence.empty()
                                                ? LoginTypeCode(start->verification_uri)
                                                : start->sentence);
  waiting.user_code = start->user_code;
  waiting.verification_uri = start->verification_uri;
  show(waiting);

  const Time deadline =
      clock.Now() + seconds(std::clamp(start->expires_in, kMinExpirySeconds, kMaxExpirySeconds));
  const std::string machine = MachineIDOf(state_dir);
  const std::string machine_name = platform::MachineName();
  const std::string build = BuildStamp();
  Duration interval = startInterval(start->interval);
  Ticker ticker(interval + kSecond, clock);
  const ScopeExit stop_ticker([&] { ticker.Stop(); });

  while (ticker.Wait(flow.ctx)) {
    if (clock.Now() > deadline) {
      refuse(LoginExpired());
      return Fail(kErrCodeExpired);
    }
    Result<team::LoginFinish> finish =
        client.LoginFinish(flow.ctx, start->login_id, machine, machine_name, build);
    if (!finish) {
      if (flow.ctx.IsDone()) break;
      if (const Refusal* r = AsRefusal(finish.error())) {
        refuse(r->sentence);
        return Fail(std::move(finish).error());
      }
      continue;  // unreachable or undecodable: ask again at the next tick
    }
    if (finish->interval > 0) {
      const Duration next = seconds(std::min(finish->interval, kMaxIntervalSeconds));
      if (next != interval) {
        interval = next;
        ticker.Reset(interval + kSecond);
      }
    }
    if (finish->state == kLoginRefused) {
      refuse(finish->sentence);
      return Fail(MakeRefusal(finish->sentence));
    }
    if (finish->state == kLoginConfirmed) {
      const std::string address = client.Base();
      const SignInReply reply{finish->key, finish->login, finish->name, finish->email};
      const Time now = clock.Now();
      IdentityChange change;
      Status wrote = write(state_dir, [&](State& state) {
        change = applySignIn(state, address, reply, now);
      });
      if (!wrote) {
        refuse(wrote.error().text());
        return wrote;
      }
      // The id asked for was another person's: the service gave this
      // sign-in one of its own, and every check-in must send that one.
      if (!finish->machine_id.empty() && finish->machine_id != machine) {
        if (Status kept = KeepMachineID(state_dir, finish->machine_id); !kept) {
          refuse(kept.error().text());
          return kept;
        }
      }
      // Nothing cached under the old identity may come back later.
      if (change.changed) (void)forgetCache(state_dir);
      std::string sentence =
          finish->sentence.empty() ? LoginSignedIn(finish->login) : finish->sentence;
      if (change.dropped > 0) {
        sentence = MembershipsDropped(finish->login, hostOf(address), change.dropped,
                                      change.was_host, change.was_login);
      }
      show(shown(kLoginConfirmed, std::move(sentence), finish->login));
      if (options_.confirmed) options_.confirmed(flow.ctx);
      return Ok();
    }
    if (!finish->sentence.empty() && finish->sentence != waiting.sentence) {
      waiting.sentence = finish->sentence;
      show(waiting);
    }
  }
  return stopped();
}

}  // namespace kesh::team
