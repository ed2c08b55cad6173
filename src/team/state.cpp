/*
 * Loads, saves and interprets the machine's team state. Load checks the opened file before reading
 * and decoding it; Save encodes the state and puts the real key back before the atomic write. The
 * queries in between work on a State in memory and trim what they compare, apart from team ids.
 * applySignIn relies on newIdentity to decide whether the old teams still apply, and changes only
 * the value it is given, so the result lasts only once it is saved.
 */
#include "team/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "platform/words.h"
#include "team/mode.h"

namespace kesh::team {
namespace {

// team.json holds a few memberships and hidden rows; anything this large is
// not a state file.
constexpr size_t kMaxStateBytes = 4 << 20;

std::string folded(std::string_view s) { return ToLower(TrimSpace(s)); }

// Trimmed, then one trailing "/" dropped.
std::string_view oneSlashLess(std::string_view s) {
  s = TrimSpace(s);
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Gives Teams() something to refer to when the list is absent; being static, it outlives each
// caller.
const std::vector<Membership>& noTeams() {
  static const std::vector<Membership> none;
  return none;
}

// Reads the opened file whole, refusing more than kMaxStateBytes.
Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so the read is simply repeated.
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so at most one buffer beyond the limit is held in memory. A file
    // of exactly 4194304 bytes still passes.
    if (out.size() > kMaxStateBytes) {
      return Fail(Code::kInvalidArgument,
                  fmt::format("read {}: larger than {} bytes", path, kMaxStateBytes));
    }
  }
}

}  // namespace

bool Membership::Has(std::string_view remote) const {
  const std::string want = folded(remote);
  // Without this, a blank entry in repos would match a blank remote.
  if (want.empty()) return false;
  for (const std::string& r : repos)
    if (folded(r) == want) return true;
  return false;
}

std::string Membership::Canonical(std::string_view remote) const {
  const std::string want = folded(remote);
  for (const std::string& r : repos)
    if (folded(r) == want) return r;
  return std::string(remote);
}

bool State::SignedIn() const {
  return !TrimSpace(login).empty() && !TrimSpace(key.Reveal()).empty();
}

std::string_view State::TopicMode() const {
  // The order sets the precedence: being signed out outweighs the rest, and having no teams
  // outweighs the solo switch, so a signed-in solo machine without teams reports kModeNone.
  if (!SignedIn()) return kModeSignedOut;
  if (Teams().empty()) return kModeNone;
  if (SoloSwitch()) return kModeSolo;
  return kModeTeam;
}

bool State::SoloSwitch() const { return EqualFold(TrimSpace(mode), "solo"); }

std::string State::ServiceURL() const { return ServiceURL(platform::ProcessEnv()); }

std::string State::ServiceURL(const platform::EnvLookup& env) const {
  // A variable that is set but blank counts as unset and falls through to the saved address.
  if (std::optional<std::string> v = env(std::string(kServiceURLEnv));
      v && !TrimSpace(*v).empty()) {
    return std::string(oneSlashLess(*v));
  }
  if (!TrimSpace(service).empty()) return std::string(oneSlashLess(service));
  return std::string(kHostedServiceURL);
}

std::string State::Host() const { return hostOf(ServiceURL()); }

std::optional<Membership> State::Find(std::string_view id) const {
  // Ids are compared with case, so "t1" and "T1" are two teams. The result is a copy, and changing
  // it leaves the state as it was.
  for (const Membership& m : Teams())
    if (m.id == id) return m;
  return std::nullopt;
}

// The reference points into this state when the list is present, so it must not be used after
// teams is reset or replaced.
const std::vector<Membership>& State::Teams() const { return teams ? *teams : noTeams(); }

std::ostream& operator<<(std::ostream& os, const State& s) {
  Result<std::string> text = json::Encode(s);
  return os << (text ? *text : std::string("{}"));
}

std::string hostOf(std::string_view address) {
  std::string_view s = TrimSpace(address);
  if (const size_t at = s.find("://"); at != std::string_view::npos) s.remove_prefix(at + 3);
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

bool sameService(std::string_view a, std::string_view b) {
  return EqualFold(oneSlashLess(a), oneSlashLess(b));
}

Result<State> Load(const std::string& state_dir) {
  const std::string file = path::Join(state_dir, kStateFile);
  // One descriptor for the check and the read, so a file swapped between
  // them cannot slip a readable key past the mode check.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // This also covers a missing state folder.
    if (errno == ENOENT) return State{};
    return Fail(PathError("open", file, errno));
  }
  // Closes the descriptor on each return below, errors included.
  const ScopeExit close_fd([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", file, errno));
  // O_NONBLOCK lets a FIFO open without waiting for a writer, so that this test can turn it away
  // along with folders and devices.
  if (!S_ISREG(st.st_mode)) {
    return Fail(Code::kInvalidArgument, fmt::format("read {}: not a regular file", file));
  }
  // The mask keeps the group and other bits: 0640 leaves 040 and is refused, 0400 leaves 0 and
  // passes. A write or execute bit alone is refused as well.
  if ((st.st_mode & 077) != 0) {
    return Fail(MakeRefusal(fmt::format(
                    "{} is mode {:04o}, which lets other accounts on {} read {}'s team key — "
                    "the key speaks for you to your whole team. Run `chmod 600 {}` and try again",
                    file, st.st_mode & 0777, platform::kWords.this_machine,
                    platform::kWords.this_machine, file))
                    .WithCode(Code::kFailedPrecondition));
  }
  KESH_ASSIGN_OR_RETURN(const std::string text, readAll(fd, file));
  Result<State> state = json::Decode<State>(text);
  // An empty file ends up here as a decoding error; only a missing one counts as signed out.
  if (!state) {
    return Fail(Wrap(std::move(state).error(), fmt::format("{} does not read as team state", file)));
  }
  return state;
}

Status Save(const std::string& state_dir, const State& state) {
  KESH_TRY(MkdirAll(state_dir, 0700));
  Result<std::string> text = json::Encode(state, json::Options::Indented("", "  "));
  if (!text) return Fail(std::move(text).error());
  // The encoder withholds the key everywhere; this file is the one place its
  // value is written, so it goes back in here, at the second top-level member.
  std::string withheld;
  json::AppendString(withheld, kWithheld);
  // The newline and exactly two spaces match top-level members only, and JSON strings escape
  // newlines, so no field's text can imitate this. The spacing must stay in step with the indent
  // passed to Encode above.
  const std::string needle = "\n  \"key\": " + withheld;
  const size_t at = text->find(needle);
  // Nothing has been written yet, so the file on disk stays as it was.
  if (at == std::string::npos) return Fail(Code::kInternal, "team state: the key did not encode");
  std::string real;
  // Quotes and escapes the key, so special characters in it still give valid JSON.
  json::AppendString(real, state.key.Reveal());
  // Only the value at the needle's end is swapped; the member's name before it stays.
  text->replace(at + needle.size() - withheld.size(), withheld.size(), real);
  text->push_back('\n');
  return atomicfile::Write(path::Join(state_dir, kStateFile), *text, 0600);
}

IdentityChange newIdentity(const State& before, std::string_view address,
                           std::string_view login) {
  IdentityChange out;
  const std::string_view was_service = TrimSpace(before.service);
  const std::string_view was_login = TrimSpace(before.login);
  // With neither an old service nor an old login there is nothing to differ from, so teams already
  // in the state are kept.
  if (was_service.empty() && was_login.empty()) return out;
  // Each half counts only if it was known: an empty old service with login "ana" is no change when
  // "ana" signs in.
  const bool elsewhere = !was_service.empty() && !sameService(was_service, address);
  const bool someone_else = !was_login.empty() && !EqualFold(was_login, TrimSpace(login));
  if (!elsewhere && !someone_else) return out;
  out.changed = true;
  out.dropped = static_cast<int64_t>(before.Teams().size());
  out.was_host = hostOf(was_service);
  out.was_login = std::string(was_login);
  return out;
}

IdentityChange applySignIn(State& state, std::string_view address, const SignInReply& reply,
                           Time now) {
  // Has to run before the assignments below, which overwrite the service and login it compares and
  // the teams it counts.
  IdentityChange change = newIdentity(state, address, reply.login);
  if (change.changed) {
    // Makes the list absent rather than empty, so a later save writes null.
    state.teams.reset();
    state.selected.clear();
  }
  state.service = std::string(address);
  state.key = reply.key;
  state.login = reply.login;
  state.name = reply.name;
  state.email = reply.email;
  state.signed_in_at = now;
  // An earlier choice such as "solo" survives a new sign-in, even under another identity.
  if (state.mode.empty()) state.mode = std::string(kModeTeam);
  return change;
}

}  // namespace kesh::team
