#pragma once
// The team service's only way to ask the code host about people and write
// access (the device-flow sign-in, installations, repositories,
// permissions), and the error classes of its answers: a refusal is final
// and shown as it is; anything else means the forge could not be reached,
// and nothing is granted on it.
//
// Implementations are safe for concurrent use.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text/secret.h"
#include "teamsvc/refusal.h"

namespace kesh::teamsvc {

struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  int expires_in = 0;  // seconds; 0 or less: the caller's default of 900
  int interval = 0;    // seconds; 0 or less: the caller's default of 5
};

struct PollResult {
  std::string state;  // "pending", "confirmed", "expired", "refused"
  Secret token;       // with "confirmed" only
  bool slow_down = false;
};

struct User {
  std::string login, id, email, name;
};

struct Installation {
  std::string account, id;
  friend bool operator==(const Installation&, const Installation&) = default;
};

struct ForgeRepo {
  std::string remote;      // host/owner/name
  std::string visibility;  // "public" or "private"
  friend bool operator==(const ForgeRepo&, const ForgeRepo&) = default;
};

class Forge {
 public:
  virtual ~Forge() = default;
  [[nodiscard]] virtual Result<teamsvc::DeviceCode> DeviceCode(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::vector<Installation>> Installations(const Context& ctx) = 0;
  // A permission word: "admin" and "write" mean write access.
  [[nodiscard]] virtual Result<std::string> Permission(const Context& ctx, const std::string& remote,
                                                       const std::string& login) = 0;
  [[nodiscard]] virtual Result<PollResult> Poll(const Context& ctx, const std::string& device_code) = 0;
  [[nodiscard]] virtual Result<std::vector<ForgeRepo>> Repositories(const Context& ctx,
                                                                    const Installation& inst) = 0;
  [[nodiscard]] virtual Result<User> WhoAmI(const Context& ctx, const Secret& token) = 0;
};

// The App is not installed on an account: a refusal (answered 409) that
// also names the account.
struct NotInstalled : Refusal {
  std::string account;
};
Error MakeNotInstalled(const std::string& account);

// True for an error that neither is nor wraps a refusal.
bool ForgeUnreachable(const Error& err);

}  // namespace kesh::teamsvc
