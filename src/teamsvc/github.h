#pragma once
// The GitHub forge: the team service acting as its GitHub App. People sign
// in through the OAuth device flow under the App's client id; which
// repositories the App sees and who may write to them are asked of the REST
// API as the App (a short RS256 token it signs) and as each installation (a
// token GitHub issues, reused until five minutes before it expires).
//
// The installation list is reused for kInstallationsFor, so an App
// installed or removed shows in at most that long (in every process of the
// service alike, each asking on its own).
//
// Threads: safe for concurrent use. mu_ guards only the installation list
// and the token cache and is never held across a call to GitHub.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/text/secret.h"
#include "base/time.h"
#include "http/client.h"
#include "teamsvc/forge.h"
#include "base/sync/mutex.h"

namespace kesh::teamsvc {

// GitHub's public addresses and the host every remote starts with.
inline constexpr std::string_view kGitHubAPI = "https://api.github.com";
inline constexpr std::string_view kGitHubWeb = "https://github.com";
inline constexpr std::string_view kGitHubHost = "github.com";
// The most bytes of one GitHub answer that are read.
inline constexpr uint64_t kMaxGitHubAnswer = 4 << 20;

// An RSA private key, held by OpenSSL; movable, not copyable.
class RsaKey {
 public:
  RsaKey() = default;
  explicit RsaKey(void* pkey) : pkey_(pkey, &Free) {}
  // The RSASSA-PKCS1-v1_5 SHA-256 signature of data.
  [[nodiscard]] Result<std::string> SignSha256(std::string_view data) const;
  bool valid() const { return pkey_ != nullptr; }

 private:
  static void Free(void* p);
  std::unique_ptr<void, void (*)(void*)> pkey_{nullptr, &Free};
};

// The first PEM block of the trimmed text, read as a PKCS #1 RSA key, else
// as PKCS #8 holding an RSA key. Refusals: not PEM, not parsable (the
// PKCS #8 error), not RSA.
[[nodiscard]] Result<RsaKey> ParseRSAKey(std::string_view pem);

class GitHub final : public Forge {
 public:
  static constexpr Duration kInstallationsFor = 60 * kSecond;
  using Exchange = std::function<Result<http::ClientReply>(const Context&, const http::ClientRequest&)>;

  // Refusals, in this order: a blank client id, a blank App id, then
  // ParseRSAKey's.
  [[nodiscard]] static Result<std::unique_ptr<GitHub>> New(const std::string& app_id, const std::string& client_id,
                                                           std::string_view private_key_pem);

  // Empty: GitHub's public API and web addresses; one trailing "/" dropped.
  void SetBases(std::string_view api_base, std::string_view web_base);
  // The clock; empty: the system's.
  std::function<Time()> now;
  // The exchange with GitHub; empty: http::Exchange (15 s each).
  Exchange exchange;

  Result<teamsvc::DeviceCode> DeviceCode(const Context& ctx) override;
  Result<std::vector<Installation>> Installations(const Context& ctx) override;
  Result<std::string> Permission(const Context& ctx, const std::string& remote, const std::string& login) override;
  Result<PollResult> Poll(const Context& ctx, const std::string& device_code) override;
  Result<std::vector<ForgeRepo>> Repositories(const Context& ctx, const Installation& inst) override;
  Result<User> WhoAmI(const Context& ctx, const Secret& token) override;

  // The App's JWT at now: RS256, `iat` now − 60 s, `exp` now + 540 s, `iss`
  // the App id.
  [[nodiscard]] Result<Secret> AppJWT() const;

 private:
  GitHub(std::string app_id, std::string client_id, RsaKey key);
  Time Now() const { return now ? now() : kesh::Now(); }
  [[nodiscard]] Result<Secret> InstallationToken(const Context& ctx, const Installation& inst);
  [[nodiscard]] Result<Installation> InstallationFor(const Context& ctx, const std::string& owner);
  // One request: GitHub's headers, the authorization when given, the 4 MiB
  // bound. The body of a 2xx answer, else an HTTP error (not a refusal).
  [[nodiscard]] Result<std::string> Do(const Context& ctx, http::ClientRequest req, const Secret* auth);
  [[nodiscard]] Result<std::string> Get(const Context& ctx, const std::string& url, const Secret& auth);
  [[nodiscard]] Result<std::string> PostForm(const Context& ctx, const std::string& url,
                                             std::vector<std::pair<std::string, std::string>> form);

  struct CachedToken {
    Secret token;
    Time expires;
  };

  const std::string app_id_, client_id_;
  const RsaKey key_;
  std::string api_base_{kGitHubAPI}, web_base_{kGitHubWeb};
  kesh::Mutex mu_;
  // Guarded by mu_.
  std::map<std::string, CachedToken> tokens_ KESH_GUARDED_BY(mu_);
  std::vector<Installation> insts_ KESH_GUARDED_BY(mu_);
  Time insts_at_ KESH_GUARDED_BY(mu_){};
};

// The HTTP status of a GitHub answer outside 200–299, 0 for other errors.
int GitHubStatus(const Error& err);

}  // namespace kesh::teamsvc
