#include "identity/identity.h"

#include <pwd.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "gitenv/gitenv.h"
#include "platform/dirs.h"

extern char** environ;

namespace kesh::identity {
namespace {

// A sign-in record is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxTeamStateBytes = 1 << 20;

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::vector<std::string> InheritedEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

std::string StateDir(const platform::EnvLookup& env) {
  if (std::optional<std::string> dir = env("KESH_STATE_DIR")) {
    std::string t = Trimmed(*dir);
    if (!t.empty()) return t;
  }
  std::string dir = platform::DefaultStateDir(env);
  return path::IsAbs(dir) ? dir : std::string();
}

std::optional<Identity> ReadTeamStateFile(const std::string& state_dir) {
  if (state_dir.empty()) return std::nullopt;
  Result<std::string> text =
      ReadPrivateFile(path::Join(state_dir, kTeamStateFile), kMaxTeamStateBytes, ::geteuid());
  if (!text) return std::nullopt;
  Result<SignIn> in = json::Decode<SignIn>(*text);
  if (!in) return std::nullopt;
  const std::string login = Trimmed(in->login);
  if (login.empty() || TrimSpace(in->key.Reveal()).empty()) return std::nullopt;
  Identity id;
  id.Display = Trimmed(in->name);
  if (id.Display.empty()) id.Display = in->login;
  id.Login = login;
  id.Email = Trimmed(in->email);
  id.Provenance = std::string(kVerifiedGithub);
  return id;
}

std::string_view GecosName(std::string_view gecos) {
  return gecos.substr(0, gecos.find(','));
}

std::optional<Account> CurrentAccount() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    Account a;
    if (found->pw_gecos != nullptr) a.full_name = std::string(GecosName(found->pw_gecos));
    if (found->pw_name != nullptr) a.user_name = found->pw_name;
    return a;
  }
}

Resolver::Resolver(Options options) : options_(std::move(options)) {
  if (!options_.read_team_state) {
    options_.read_team_state = [] { return ReadTeamStateFile(StateDir(platform::ProcessEnv())); };
  }
  if (options_.clock == nullptr) options_.clock = &SystemClock();
  if (!options_.run) options_.run = gitenv::RunLocal;
  if (!options_.account) options_.account = CurrentAccount;
}

Identity Resolver::Resolve() {
  if (std::optional<Identity> v = Verified()) return *std::move(v);
  return Unverified();
}

std::optional<Identity> Resolver::Verified() {
  std::lock_guard lock(mu_);
  const Time now = options_.clock->Now();
  if (looked_ && now - looked_at_ < options_.verified_ttl) return verified_;
  verified_ = options_.read_team_state();
  looked_ = true;
  looked_at_ = now;
  return verified_;
}

std::string Resolver::GitGlobal(const char* key) {
  gitenv::Command cmd;
  cmd.argv = gitenv::CheckoutArgv("", {"config", "--global", "--get", key});
  cmd.env = InheritedEnv();
  // The answer is computed once while every caller waits on it: a git that
  // never answers must not hold them for the life of the process.
  cmd.deadline = options_.git_deadline;
  Result<gitenv::Output> out = options_.run(cmd);
  if (!out) return "";
  return Trimmed(out->out);
}

Identity Resolver::Unverified() {
  std::call_once(unverified_once_, [this] {
    Identity id;
    std::string name = GitGlobal("user.name");
    if (!name.empty()) {
      id.Display = std::move(name);
      id.Email = GitGlobal("user.email");
      id.Provenance = std::string(kAssertedGitConfig);
    } else if (std::optional<Account> a = options_.account()) {
      id.Display = a->full_name.empty() ? a->user_name : a->full_name;
      if (id.Display.empty()) id.Display = "unknown";
      id.Provenance = std::string(kMachineAccount);
    } else {
      id.Display = "unknown";
      id.Provenance = std::string(kMachineAccount);
    }
    unverified_ = std::move(id);
  });
  return unverified_;
}

namespace {

Resolver& ProcessResolver() {
  static Resolver* r = new Resolver();
  return *r;
}

}  // namespace

Identity Resolve() { return ProcessResolver().Resolve(); }
std::optional<Identity> Verified() { return ProcessResolver().Verified(); }
Identity Unverified() { return ProcessResolver().Unverified(); }

}  // namespace kesh::identity
