/*
 * Checks incoming detail requests, builds the failure replies to them, and keeps outgoing results
 * within the size bound. The Valid overloads test a request's type, request id and, where it has
 * one, subject. Each failure builder starts from an empty result, echoes the request's fields
 * within limits and passes through WithStatus, which also limits the message. The Bounded
 * functions take a finished result by value and return it as it is, or replace it with a failure
 * for the same request id. Nothing is shared between calls but the two compiled patterns.
 */
#include "topics/work/detail_reads.h"

#include <re2/re2.h>

#include <utility>

#include "base/json_record.h"
#include "base/utf8.h"
#include "server/detail_reads.h"

namespace kesh::topics::work {

namespace {

// Limits, in bytes, the subject echoed by plan and exploration failures. A subject that passes its
// pattern has at most 20 bytes ("P-" and 18 digits), so this limit matters only for requests that
// were refused.
constexpr size_t kMaxPlanSubject = 32;
// Serves both the validity check and the echo, so a task subject that passes Valid is echoed
// whole: 64 bytes pass, 65 are refused and echoed as empty.
constexpr size_t kMaxTask = 64;

constexpr std::string_view kPlanTooLarge = "the plan exceeds the supported size; read it with kesh plan show";
constexpr std::string_view kDocumentsTooLarge =
    "the plan's documents exceed the supported size; read them with kesh plan show";
constexpr std::string_view kExplorationTooLarge =
    "the exploration exceeds the supported size; read it with kesh explore show";

// Compiled on the first call and then reused; the static's initialisation is thread-safe. Eighteen
// digits at most keep the number within a signed 64-bit integer. Leading zeros pass, so "P-7" and
// "P-007" are both valid and differ as strings.
const re2::RE2& PlanPattern() {
  static const re2::RE2 re("^P-[0-9]{1,18}$");
  return re;
}
const re2::RE2& ExplorationPattern() {
  static const re2::RE2 re("^E-[0-9]{1,18}$");
  return re;
}

// A task detail's echo: the value within the limit, valid UTF-8 or not (an
// id long enough is kept), else empty.
std::string EchoBytes(const std::string& s, size_t max) { return s.size() > max ? "" : s; }

// The status and message every failure carries; a message past the limit
// becomes "too_large" with the kind's own sentence.
template <class Res>
Res WithStatus(Res out, std::string_view status, std::string message, std::string_view too_large) {
  out.status = std::string(status);
  out.message = std::move(message);
  // Measured in bytes after the move, so it must read out.message, not the parameter. A message
  // exactly at the limit keeps its status; one byte more loses both the status and the text.
  if (out.message.size() > kMaxDetailMessage) {
    out.status = "too_large";
    out.message = std::string(too_large);
  }
  return out;
}

// Measures the encoded JSON, not the fields, since escaping and key names add to the length.
template <class Res>
bool OverBound(const Res& r) {
  return server::OverDetailReadBound(json::Encode(r));
}

}  // namespace

bool Valid(const WorkDetailRequest& r) {
  if (r.type != kWorkDetailType || !server::ValidRequestID(r.request_id) || r.subject.empty() ||
      r.subject.size() > kMaxTask || !ValidUTF8(r.subject)) {
    return false;
  }
  // The explicit length of 5 is needed because the set holds a NUL: without it the view would stop
  // there, and CR and LF would be let through.
  return r.subject.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string::npos;
}

bool Valid(const PlanDetailReq& r) {
  return r.type == kPlanDetailType && server::ValidRequestID(r.request_id) &&
         re2::RE2::FullMatch(r.subject, PlanPattern());
}

bool Valid(const PlanDocumentsReq& r) {
  // The request is rebuilt with the plan detail type because the overload it calls tests for that
  // type; its own type has been tested just before.
  return r.type == kPlanDocumentsType && Valid(PlanDetailReq{std::string(kPlanDetailType), r.request_id, r.subject});
}

bool Valid(const ExplorationDetailReq& r) {
  return r.type == kExplorationDetailType && server::ValidRequestID(r.request_id) &&
         re2::RE2::FullMatch(r.subject, ExplorationPattern());
}

WorkDetailResult WorkDetailFailure(const WorkDetailRequest& r, std::string_view status, std::string message) {
  WorkDetailResult out;
  out.request_id = EchoBytes(r.request_id, server::kMaxRequestIDBytes);
  out.subject = EchoBytes(r.subject, kMaxTask);
  return WithStatus(std::move(out), status, std::move(message), Error(kesh::work::kErrDetailTooLarge).text());
}

PlanDetailResult PlanDetailFailure(const PlanDetailReq& r, std::string_view status, std::string message) {
  PlanDetailResult out;
  out.request_id = server::EchoWithin(r.request_id, server::kMaxRequestIDBytes);
  out.subject = server::EchoWithin(r.subject, kMaxPlanSubject);
  return WithStatus(std::move(out), status, std::move(message), kPlanTooLarge);
}

PlanDocumentsResult PlanDocumentsFailure(const PlanDocumentsReq& r, std::string_view status,
                                         std::string message) {
  PlanDocumentsResult out;
  out.request_id = server::EchoWithin(r.request_id, server::kMaxRequestIDBytes);
  out.subject = server::EchoWithin(r.subject, kMaxPlanSubject);
  return WithStatus(std::move(out), status, std::move(message), kDocumentsTooLarge);
}

ExplorationDetailResult ExplorationDetailFailure(const ExplorationDetailReq& r, std::string_view status,
                                                 std::string message) {
  ExplorationDetailResult out;
  out.request_id = server::EchoWithin(r.request_id, server::kMaxRequestIDBytes);
  out.subject = server::EchoWithin(r.subject, kMaxPlanSubject);
  return WithStatus(std::move(out), status, std::move(message), kExplorationTooLarge);
}

WorkDetailResult BoundedWorkDetailResult(WorkDetailResult r) {
  // Copied out before r is reassigned below, as both failure paths need the original id and
  // subject.
  WorkDetailRequest req{std::string(kWorkDetailType), r.request_id, r.subject};
  if (r.status == "ok") {
    // An "ok" result with no detail reaches the validator as null, so the validator decides what
    // becomes of it.
    const kesh::work::Detail* d = r.detail ? &*r.detail : nullptr;
    if (Status st = kesh::work::ValidateDetail(d); !st) {
      r = WorkDetailFailure(req, kesh::work::DetailErrorStatus(st.error()), st.error().text());
    }
  }
  // Comes after validation so that it measures whichever result now stands, including a failure
  // passed in by the caller or made just above.
  if (OverBound(r)) r = WorkDetailFailure(req, "too_large", Error(kesh::work::kErrDetailTooLarge).text());
  return r;
}

// Only the size is tested here, not the content. The replacement carries the id, subject, status
// and message, and drops the rest of the plan.
PlanDetailResult BoundedPlanDetailResult(PlanDetailResult r) {
  if (!OverBound(r)) return r;
  return PlanDetailFailure(PlanDetailReq{std::string(kPlanDetailType), r.request_id, r.subject}, "too_large",
                           std::string(kPlanTooLarge));
}

PlanDocumentsResult BoundedPlanDocumentsResult(PlanDocumentsResult r) {
  if (!OverBound(r)) return r;
  return PlanDocumentsFailure(PlanDocumentsReq{std::string(kPlanDocumentsType), r.request_id, r.subject},
                              "too_large", std::string(kDocumentsTooLarge));
}

ExplorationDetailResult BoundedExplorationDetailResult(ExplorationDetailResult r) {
  if (!OverBound(r)) return r;
  return ExplorationDetailFailure(
      ExplorationDetailReq{std::string(kExplorationDetailType), r.request_id, r.subject}, "too_large",
      std::string(kExplorationTooLarge));
}

bool Valid(const WorkBoardExtrasRequest& r) {
  return r.type == kWorkBoardExtrasType && server::ValidRequestID(r.request_id);
}

// These requests have no subject, so the request id alone ties the failure to its request.
WorkBoardExtrasResult WorkBoardExtrasFailure(const WorkBoardExtrasRequest& r, std::string_view status,
                                             std::string message) {
  WorkBoardExtrasResult out;
  out.request_id = server::EchoWithin(r.request_id, server::kMaxRequestIDBytes);
  return WithStatus(std::move(out), status, std::move(message), "the work board's extras exceed the supported size");
}

WorkBoardExtrasResult BoundedWorkBoardExtrasResult(WorkBoardExtrasResult r) {
  if (!OverBound(r)) return r;
  return WorkBoardExtrasFailure(WorkBoardExtrasRequest{std::string(kWorkBoardExtrasType), r.request_id}, "too_large",
                                "the work board's extras exceed the supported size");
}

}  // namespace kesh::topics::work
