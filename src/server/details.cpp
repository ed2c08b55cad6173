#include "server/details.h"

#include <array>
#include <string>

#include "base/json_record.h"
#include "base/utf8.h"
#include "server/detail_reads.h"

namespace kesh::server {

namespace {

constexpr size_t kMaxRequestID = 128;
constexpr size_t kMaxRepoID = 4096;
constexpr size_t kMaxMapPath = 4096;
constexpr size_t kMaxMapName = 128;

bool Within(std::string_view s, size_t lo, size_t hi) {
  return s.size() >= lo && s.size() <= hi && ValidUTF8(s);
}

bool RequestIDOK(std::string_view id) { return Within(id, 1, kMaxRequestID); }

// The members each map action takes.
struct MapAction {
  std::string_view name;
  bool auto_refresh, path, alias, agent;
};
constexpr std::array<MapAction, 7> kMapActions = {{
    {"generate", false, false, false, false},
    {"retry", false, false, false, false},
    {"set_auto", true, false, false, false},
    {"set_template", false, true, false, false},
    {"clear_template", false, true, false, false},
    {"set_alias", false, false, true, true},
    {"clear_alias", false, false, true, false},
}};

// A kept echo: the value when it is within the limit (and valid UTF-8 where
// the kind asks), else empty.
std::string Echo(const std::string& s, size_t max, bool utf8) {
  if (s.size() > max || (utf8 && !ValidUTF8(s))) return "";
  return s;
}

}  // namespace

bool ValidRequestID(std::string_view id) { return RequestIDOK(id); }

std::string EchoWithin(const std::string& s, size_t max) { return Echo(s, max, true); }

bool OverDetailReadBound(const Result<std::string>& encoded) {
  return !encoded || encoded->size() > kMaxDetailReply;
}

const std::string& RepositoryMapActions() {
  static const std::string sentence = [] {
    std::string s = "action must be ";
    for (size_t i = 0; i < kMapActions.size(); ++i) {
      if (i > 0) s += i + 1 == kMapActions.size() ? " or " : ", ";
      s += kMapActions[i].name;
    }
    return s;
  }();
  return sentence;
}

Status Valid(const RepositoryMapRequest& r) {
  auto refuse = [](std::string why) { return Fail(Code::kInvalidArgument, std::move(why)); };
  if (!RequestIDOK(r.request_id)) return refuse("request_id must be 1–128 bytes of valid UTF-8");
  if (!Within(r.repo_id, 1, kMaxRepoID)) return refuse("repo_id must be 1–4096 bytes of valid UTF-8");
  const MapAction* a = nullptr;
  for (const MapAction& m : kMapActions) {
    if (m.name == r.action) a = &m;
  }
  if (a == nullptr) return refuse(RepositoryMapActions());
  if (r.auto_refresh && !a->auto_refresh) return refuse("auto_refresh belongs to set_auto only");
  if (!r.path.empty() && !a->path) {
    return refuse("path belongs to set_template and clear_template only");
  }
  if (!r.alias.empty() && !a->alias) return refuse("alias belongs to set_alias and clear_alias only");
  if (!r.agent.empty() && !a->agent) return refuse("agent belongs to set_alias only");
  if (a->auto_refresh && !r.auto_refresh) return refuse(r.action + " needs auto_refresh");
  if (a->path && !Within(r.path, 1, kMaxMapPath)) {
    return refuse(r.action + " needs a path of 1–4096 bytes of valid UTF-8");
  }
  if (a->alias && !Within(r.alias, 1, kMaxMapName)) {
    return refuse(r.action + " needs an alias of 1–128 bytes of valid UTF-8");
  }
  if (a->agent && !Within(r.agent, 1, kMaxMapName)) {
    return refuse(r.action + " needs an agent of 1–128 bytes of valid UTF-8");
  }
  return Ok();
}

RepositoryMapResult RepositoryMapFailure(const RepositoryMapRequest& r, std::string_view status,
                                         std::string reason) {
  RepositoryMapResult out;
  out.request_id = Echo(r.request_id, kMaxRequestID, false);
  out.repo_id = Echo(r.repo_id, kMaxRepoID, false);
  out.status = std::string(status);
  out.reason = std::move(reason);
  return out;
}

}  // namespace kesh::server
