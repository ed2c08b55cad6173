/*
 * Keeps one process-wide error handler behind a mutex, held by shared pointer so that a report
 * under way keeps its handler alive while another thread replaces it.
 */
#include "otlp/errors.h"

#include <memory>
#include <mutex>

namespace kesh::otlp {
namespace {

std::mutex& HandlerMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const ErrorHandler>& Handler() {
  static std::shared_ptr<const ErrorHandler> handler;
  return handler;
}

}  // namespace

ErrorHandler SetErrorHandler(ErrorHandler handler) {
  // An empty function is stored as null, so ReportError has one test to make.
  auto next = handler ? std::make_shared<const ErrorHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(HandlerMu());
  std::shared_ptr<const ErrorHandler> prev = std::exchange(Handler(), std::move(next));
  return prev ? *prev : ErrorHandler{};
}

void ReportError(const Error& err) {
  std::shared_ptr<const ErrorHandler> h;
  {
    std::lock_guard lock(HandlerMu());
    h = Handler();
  }
  // Called outside the lock: a handler may itself replace the handler.
  if (h) (*h)(err);
}

}  // namespace kesh::otlp
