#include "server/details.h"

#include <array>
#include <string>

#include "base/json_record.h"
#include "base/utf8.h"
#include "server/plan_reads.h"
#include "wire/commands/request_types.h"

namespace kesh::server {

namespace {

constexpr size_t kMaxRequestID = 128;
constexpr size_t kMaxTask = 64;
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

template <class Res>
bool OverBound(const Res& r) {
  Result<std::string> enc = json::Encode(r);
  return !enc || enc->size() > kMaxDetailReply;
}

// The status and message every detail failure carries; a message past the
// limit becomes "too_large" with the kind's own sentence (empty: no limit).
template <class Res>
Res WithStatus(Res out, std::string_view status, std::string message,
               std::string_view too_large) {
  out.status = std::string(status);
  out.message = std::move(message);
  if (!too_large.empty() && out.message.size() > kMaxDetailMessage) {
    out.status = "too_large";
    out.message = std::string(too_large);
  }
  return out;
}

}  // namespace

std::span<const std::string_view> ServedDetailTypes() {
  static constexpr std::string_view kTypes[] = {wire::kWorkDetailType};
  return kTypes;
}

bool Valid(const WorkDetailRequest& r) {
  if (r.type != wire::kWorkDetailType || !RequestIDOK(r.request_id) ||
      !Within(r.task, 1, kMaxTask)) {
    return false;
  }
  return r.task.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string::npos;
}

bool ValidRequestID(std::string_view id) { return RequestIDOK(id); }

std::string EchoWithin(const std::string& s, size_t max) { return Echo(s, max, true); }

bool OverPlanReadBound(const Result<std::string>& encoded) {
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

WorkDetailResult WorkDetailFailure(const WorkDetailRequest& r, std::string_view status,
                                   std::string message) {
  WorkDetailResult out;
  out.request_id = Echo(r.request_id, kMaxRequestID, false);
  out.task = Echo(r.task, kMaxTask, false);
  return WithStatus(std::move(out), status, std::move(message),
                    Error(work::kErrDetailTooLarge).text());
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

WorkDetailResult BoundedWorkDetailResult(WorkDetailResult r) {
  WorkDetailRequest req{std::string(wire::kWorkDetailType), r.request_id, r.task};
  if (r.status == "ok") {
    const work::Detail* d = r.detail ? &*r.detail : nullptr;
    if (Status st = work::ValidateDetail(d); !st) {
      r = WorkDetailFailure(req, work::DetailErrorStatus(st.error()), st.error().text());
    }
  }
  if (OverBound(r)) {
    r = WorkDetailFailure(req, "too_large", Error(work::kErrDetailTooLarge).text());
  }
  return r;
}

}  // namespace kesh::server
