#pragma once
// Failures as values: Error, Result<T>, Status, and the wrapping rules every
// component uses. An Error is a plain value (copyable, no shared state) and is
// safe to pass between threads.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesh {

// A small canonical classification of an error.
enum class Code {
  kUnknown = 0,
  kNotFound,
  kInvalidArgument,
  kAlreadyExists,
  kFailedPrecondition,
  kPermissionDenied,
  kUnavailable,
  kIoError,
  kCorruption,
  kInternal,
  kCancelled,
  kDeadlineExceeded,
};

std::string_view CodeName(Code code);

// A named error identity, declared once and compared by Is(). Declare as
//   inline constexpr Sentinel kErrNoFile{"tail: no file", Code::kNotFound};
// Identity is the object's address, so compare only through Is().
struct Sentinel {
  const char* text;
  Code code = Code::kUnknown;
};

// Typed information an error can carry. Subclass it
// and reach it with As<T>(err), which looks through every wrapped cause.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error(Code code, std::string text) : code_(code), text_(std::move(text)) {}
  explicit Error(std::string text) : text_(std::move(text)) {}
  // Deliberately implicit: `return std::unexpected(Error(kErrNoFile))` and
  // `Error e = kErrNoFile;` both read naturally.
  Error(const Sentinel& s) : code_(s.code), text_(s.text), sentinel_(&s) {}  // NOLINT

  // The full text (wrapped causes included, each after ": ").
  const std::string& text() const { return text_; }
  Code code() const { return code_; }
  const Sentinel* sentinel() const { return sentinel_; }
  const std::vector<Error>& causes() const { return causes_; }
  const std::shared_ptr<const ErrorDetail>& detail() const { return detail_; }

  Error& WithCode(Code c) & { code_ = c; return *this; }
  Error&& WithCode(Code c) && { code_ = c; return std::move(*this); }
  Error& WithCause(Error cause) &;
  Error&& WithCause(Error cause) && { WithCause(std::move(cause)); return std::move(*this); }
  Error& WithDetail(std::shared_ptr<const ErrorDetail> d) & { detail_ = std::move(d); return *this; }
  Error&& WithDetail(std::shared_ptr<const ErrorDetail> d) && {
    detail_ = std::move(d);
    return std::move(*this);
  }
  Error& WithSentinel(const Sentinel& s) & { sentinel_ = &s; return *this; }
  Error&& WithSentinel(const Sentinel& s) && { sentinel_ = &s; return std::move(*this); }

 private:
  Code code_ = Code::kUnknown;
  std::string text_;
  const Sentinel* sentinel_ = nullptr;
  std::vector<Error> causes_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// A value or the error that stopped it. Must-use: a dropped Result is a
// dropped failure, so the compiler refuses one unless it is cast to void.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}  // NOLINT
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};
using Status = Result<void>;

inline Status Ok() { return {}; }

// std::unexpected<Error> helpers, so `return Fail(...)` works for any Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(Code code, std::string text) {
  return std::unexpected<Error>(Error(code, std::move(text)));
}

// Wrap gives "<prefix>: <inner text>", keeping the inner error as its cause
// and its code.
Error Wrap(Error inner, std::string_view prefix);
// An error whose text is given in full and which wraps several causes
// (fmt.Errorf with more than one %w).
Error WrapAll(Code code, std::string text, std::vector<Error> causes);
// errors.Join: the texts joined by "\n"; every error is a cause.
Error Join(std::vector<Error> errs);

// True when err or any error it wraps is the sentinel.
bool Is(const Error& err, const Sentinel& sentinel);
// True when err or any error it wraps has this code.
bool HasCode(const Error& err, Code code);

// The first detail of type T found depth-first through the wrapped causes.
template <class T>
const T* As(const Error& err) {
  if (const auto* d = dynamic_cast<const T*>(err.detail().get())) return d;
  for (const Error& c : err.causes())
    if (const T* d = As<T>(c)) return d;
  return nullptr;
}

// A refusal: one full sentence for a person or an agent, shown verbatim, and
// the task (or other item) it concerns, if any.
struct Refusal : ErrorDetail {
  std::string sentence;
  std::string task;
};
Error MakeRefusal(std::string sentence, std::string task = {});
// The refusal carried by err or any error it wraps; nullptr when none.
inline const Refusal* AsRefusal(const Error& err) { return As<Refusal>(err); }

}  // namespace kesh

#define KESH_CONCAT_INNER_(a, b) a##b
#define KESH_CONCAT_(a, b) KESH_CONCAT_INNER_(a, b)

// Returns the error of a failed Result/Status from the enclosing function.
#define KESH_TRY(expr)                                                   \
  do {                                                                   \
    auto&& kesh_try_r_ = (expr);                                         \
    if (!kesh_try_r_) return ::kesh::Fail(std::move(kesh_try_r_).error()); \
  } while (0)

// Like KESH_TRY, wrapping the error with a prefix first.
#define KESH_TRY_WRAP(expr, prefix)                                                  \
  do {                                                                               \
    auto&& kesh_try_r_ = (expr);                                                     \
    if (!kesh_try_r_) return ::kesh::Fail(::kesh::Wrap(std::move(kesh_try_r_).error(), prefix)); \
  } while (0)

#define KESH_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)     \
  auto tmp = (expr);                                    \
  if (!tmp) return ::kesh::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// KESH_ASSIGN_OR_RETURN(auto x, Compute()); declares or assigns lhs.
#define KESH_ASSIGN_OR_RETURN(lhs, expr) \
  KESH_ASSIGN_OR_RETURN_IMPL_(KESH_CONCAT_(kesh_aor_, __LINE__), lhs, expr)
