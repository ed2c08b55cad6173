#include "missions/identity.h"

#include <cstdlib>
#include <map>

#include "base/files.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/strings.h"
#include "gitenv/gitenv.h"

namespace kesh::missions {

namespace {

// The members of the sign-in file read here: the name of each signed-in
// user, nothing of the tokens themselves.
struct SignInUser {
  std::string name;
};
KESH_JSON_RECORD(SignInUser, KESH_F(name, "name"));
struct SignInToken {
  SignInUser user_info;
};
KESH_JSON_RECORD(SignInToken, KESH_F(user_info, "user_info"));
struct SignInFile {
  std::map<std::string, SignInToken> tokens;
};
KESH_JSON_RECORD(SignInFile, KESH_F(tokens, "tokens"));

}  // namespace

std::string GitUserName(const gitenv::Runner& run) {
  gitenv::Command cmd;
  cmd.argv = gitenv::CheckoutArgv("", {"config", "--get", "user.name"});
  cmd.env = gitenv::Env();
  cmd.deadline = kGitNameDeadline;
  cmd.out_cap = 64 << 10;
  Result<gitenv::Output> out = run ? run(cmd) : gitenv::RunLocal(cmd);
  if (!out) return "";
  return std::string(TrimSpace(out->out));
}

std::string SignInName(const std::string& home) {
  if (home.empty()) return "";
  Result<std::string> bytes =
      ReadFileBounded(path::Join(home, ".config", "morvik", "auth.json"), kSignInMaxBytes);
  if (!bytes) return "";
  Result<SignInFile> f = json::Decode<SignInFile>(*bytes);
  if (!f) return "";
  for (const auto& [key, token] : f->tokens) {
    const std::string_view name = TrimSpace(token.user_info.name);
    if (!name.empty()) return std::string(name);
  }
  return "";
}

std::string LocalIdentityIn(IdentityCache& cache, const std::string& home,
                            const IdentitySources& src) {
  std::optional<std::string> set;
  if (src.env) {
    set = src.env("KESH_IDENTITY");
  } else if (const char* v = std::getenv("KESH_IDENTITY")) {
    set = std::string(v);
  }
  if (set && !set->empty()) return *set;

  std::lock_guard lock(cache.mu);
  const Time now = src.now ? src.now() : Now();
  if (cache.set && now - cache.at < kIdentityKept && now >= cache.at) return cache.name;
  std::string name = GitUserName(src.run);
  if (name.empty()) name = SignInName(home);
  cache.set = true;
  cache.name = name;
  cache.at = now;
  return name;
}

std::string LocalIdentity(const std::string& home) {
  static IdentityCache cache;
  return LocalIdentityIn(cache, home, {});
}

}  // namespace kesh::missions
