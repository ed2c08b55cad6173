#include "teamsvc/fake_forge.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "teamsvc/words.h"

namespace kesh::teamsvc {
namespace {

constexpr size_t kMaxForgeFile = 16 << 20;

// The exact key, else the first that is equal under Unicode case folding.
template <class V>
const V* foldedGet(const std::map<std::string, V>& m, const std::string& key) {
  if (auto it = m.find(key); it != m.end()) return &it->second;
  for (const auto& [k, v] : m)
    if (EqualFold(k, key)) return &v;
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<FakeForge>> FakeForge::New(const std::string& path) {
  auto f = std::make_unique<FakeForge>();
  f->path_ = path;
  KESH_TRY(f->Load());
  return f;
}

Result<FakeData> FakeForge::Load() const {
  if (path_.empty()) return data_;
  Result<std::string> text = ReadFileBounded(path_, kMaxForgeFile);
  if (!text)
    return Fail(Refuse(fmt::format(
        "the fake forge's permissions file {} could not be read: {}. It is the file that says who may write "
        "where; without it the service can decide nothing about membership.",
        path_, text.error().text())));
  Result<FakeData> data = json::Decode<FakeData>(*text);
  if (!data)
    return Fail(Refuse(fmt::format("the fake forge's permissions file {} is not valid JSON: {}", path_,
                                   data.error().text())));
  return data;
}

Result<teamsvc::DeviceCode> FakeForge::DeviceCode(const Context&) {
  if (fail) return Fail(*fail);
  KESH_ASSIGN_OR_RETURN(FakeData data, Load());
  teamsvc::DeviceCode code;
  {
    kesh::MutexLock lock(mu_);
    ++seq_;
    // The process in the code: several services over one database each
    // count from 1, and one finishes the sign-ins another began.
    code.device_code = fmt::format("fake-device-{}-{}", ::getpid(), seq_);
    code.user_code = fmt::format("FAKE-{:04d}", seq_);
    pending_[code.device_code] = data.device_flow.auto_confirm_as;
  }
  code.verification_uri = "https://github.com/login/device";
  code.expires_in = 900;
  const int64_t ns = Gap().count();
  code.interval = static_cast<int>((ns + kSecond.count() - 1) / kSecond.count());
  return code;
}

Result<PollResult> FakeForge::Poll(const Context&, const std::string& device_code) {
  if (fail) return Fail(*fail);
  KESH_ASSIGN_OR_RETURN(FakeData data, Load());
  kesh::MutexLock lock(mu_);
  const int64_t count = ++polls_[device_code];
  const Time t = now ? now() : Now();
  const auto prev = last_poll_.find(device_code);
  const bool had = prev != last_poll_.end();
  const Time before = had ? prev->second : Time{};
  last_poll_[device_code] = t;
  PollResult r;
  if (had && t - before < Gap()) {
    r.state = "pending";
    r.slow_down = true;
    return r;
  }
  if (data.device_flow.refuse) {
    r.state = "refused";
    return r;
  }
  if (data.device_flow.expire) {
    r.state = "expired";
    return r;
  }
  std::string login;
  if (auto it = pending_.find(device_code); it != pending_.end()) login = it->second;
  if (login.empty()) login = data.device_flow.auto_confirm_as;
  if (login.empty() || (data.device_flow.pending_polls > 0 && data.device_flow.pending_polls >= count)) {
    r.state = "pending";
    return r;
  }
  r.state = "confirmed";
  r.token = Secret("fake-token-for-" + login);
  return r;
}

Result<User> FakeForge::WhoAmI(const Context&, const Secret& token) {
  if (fail) return Fail(*fail);
  KESH_ASSIGN_OR_RETURN(FakeData data, Load());
  const std::string login(TrimPrefix(token.Reveal(), "fake-token-for-"));
  auto it = data.people.find(login);
  if (it == data.people.end())
    return Fail(Refuse(fmt::format("the fake forge has no person called {} — add them to its `people` block.", login)));
  return User{login, it->second.id, it->second.email, it->second.name};
}

Result<std::vector<Installation>> FakeForge::Installations(const Context&) {
  if (fail) return Fail(*fail);
  KESH_ASSIGN_OR_RETURN(FakeData data, Load());
  std::vector<Installation> out;
  for (const auto& [account, remotes] : data.installations) out.push_back({account, "inst-" + account});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.account < b.account; });
  return out;
}

Result<std::vector<ForgeRepo>> FakeForge::Repositories(const Context&, const Installation& inst) {
  if (fail) return Fail(*fail);
  KESH_ASSIGN_OR_RETURN(FakeData data, Load());
  std::vector<ForgeRepo> out;
  if (auto it = data.installations.find(inst.account); it != data.installations.end()) {
    for (const std::string& remote : it->second) {
      auto vis = data.visibility.find(remote);
      out.push_back({remote, vis != data.visibility.end() && !vis->second.empty() ? vis->second : "private"});
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.remote < b.remote; });
  return out;
}

Result<std::string> FakeForge::Permission(const Context&, const std::string& remote, const std::string& login) {
  if (fail) return Fail(*fail);
  KESH_ASSIGN_OR_RETURN(FakeData data, Load());
  const std::string account = AccountOf(remote);
  bool installed = false;
  if (!account.empty()) {
    for (const auto& [k, remotes] : data.installations)
      if (EqualFold(k, account) && !remotes.empty()) installed = true;
  }
  if (!installed) return Fail(MakeNotInstalled(account));
  const auto* perms = foldedGet(data.permissions, remote);
  if (!perms) return std::string("none");
  const std::string* word = foldedGet(*perms, login);
  if (!word || word->empty()) return std::string("none");
  return *word;
}

int64_t FakeForge::PollCount(const std::string& device_code) {
  kesh::MutexLock lock(mu_);
  auto it = polls_.find(device_code);
  return it == polls_.end() ? 0 : it->second;
}

}  // namespace kesh::teamsvc
