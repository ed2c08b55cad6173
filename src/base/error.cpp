/*
 * Builds errors that wrap others as a tree, and searches that tree. Wrapping composes a new text
 * and moves the old errors in as causes, so their codes, sentinels and details stay reachable.
 * Searches go depth-first, testing an error before its causes.
 */
#include "base/error.h"

namespace kesh {

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kUnknown: return "Unknown";
    case Code::kNotFound: return "NotFound";
    case Code::kInvalidArgument: return "InvalidArgument";
    case Code::kAlreadyExists: return "AlreadyExists";
    case Code::kFailedPrecondition: return "FailedPrecondition";
    case Code::kPermissionDenied: return "PermissionDenied";
    case Code::kUnavailable: return "Unavailable";
    case Code::kIoError: return "IoError";
    case Code::kCorruption: return "Corruption";
    case Code::kInternal: return "Internal";
    case Code::kCancelled: return "Cancelled";
    case Code::kDeadlineExceeded: return "DeadlineExceeded";
  }
  // Reached by a value outside the enumerators, such as one made by a cast.
  return "Unknown";
}

Error& Error::WithCause(Error cause) & {
  causes_.push_back(std::move(cause));
  return *this;
}

Error Wrap(Error inner, std::string_view prefix) {
  std::string text;
  text.reserve(prefix.size() + 2 + inner.text().size());
  text.append(prefix);
  text.append(": ");
  text.append(inner.text());
  // Text and code must be read before inner is moved into out. The sentinel stays on the cause,
  // where Is() finds it.
  Code code = inner.code();
  Error out(code, std::move(text));
  out.WithCause(std::move(inner));
  return out;
}

Error WrapAll(Code code, std::string text, std::vector<Error> causes) {
  Error out(code, std::move(text));
  for (auto& c : causes) out.WithCause(std::move(c));
  return out;
}

// The first error sets the code. An empty list still gives an Error, with empty text and kUnknown.
Error Join(std::vector<Error> errs) {
  std::string text;
  Code code = Code::kUnknown;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text.push_back('\n');
    text.append(errs[i].text());
    if (i == 0) code = errs[i].code();
  }
  return WrapAll(code, std::move(text), std::move(errs));
}

bool Is(const Error& err, const Sentinel& sentinel) {
  // Compares addresses, so two sentinels with equal text stay distinct.
  if (err.sentinel() == &sentinel) return true;
  for (const Error& c : err.causes())
    if (Is(c, sentinel)) return true;
  return false;
}

bool HasCode(const Error& err, Code code) {
  if (err.code() == code) return true;
  for (const Error& c : err.causes())
    if (HasCode(c, code)) return true;
  return false;
}

Error MakeRefusal(std::string sentence, std::string task) {
  auto r = std::make_shared<Refusal>();
  // Copied, because the sentence is moved into the error's text below. This copy stays free of the
  // prefixes Wrap adds.
  r->sentence = sentence;
  r->task = std::move(task);
  Error e(Code::kFailedPrecondition, std::move(sentence));
  e.WithDetail(std::move(r));
  return e;
}

}  // namespace kesh
