#pragma once
// A tracer provider with exactly one span processor, an always-on sampler,
// explicit span limits and a resource; tracers from it start root spans
// with a start time and attributes and end them with an end time. Nothing
// is read from the environment.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "otlp/span.h"

namespace kesh::otlp {

// Where ended spans go. OnEnd may be called from any task.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnStart(const SpanData& span) = 0;
  virtual void OnEnd(SpanData span) = 0;
  [[nodiscard]] virtual Status ForceFlush(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Shutdown(const Context& ctx) = 0;
};

// Limits applied as given; a negative value means unlimited. Events and
// links are never made here, so only their limits' values are kept.
struct SpanLimits {
  int attribute_value_length = -1;
  int attributes = 128;
  int events = 128;
  int links = 128;
  int attributes_per_event = 128;
  int attributes_per_link = 128;
};

// Every span is recorded and sampled.
enum class Sampler { kAlwaysOn };

struct ProviderOptions {
  std::shared_ptr<SpanProcessor> processor;
  Sampler sampler = Sampler::kAlwaysOn;
  SpanLimits limits;
  Resource resource;
};

class TracerProvider;

// A span being recorded; End hands it to the provider's processor.
class Span {
 public:
  void End(Time end);

 private:
  friend class Tracer;
  Span(std::shared_ptr<const TracerProvider> provider, SpanData data)
      : provider_(std::move(provider)), data_(std::move(data)) {}
  std::shared_ptr<const TracerProvider> provider_;
  SpanData data_;
  bool ended_ = false;
};

class Tracer {
 public:
  // A new root span (a trace of its own) of kind INTERNAL.
  Span StartRoot(std::string name, Time start, Attributes attributes) const;
  const std::string& name() const { return scope_->name; }

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<const TracerProvider> provider, std::shared_ptr<const Scope> scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}
  std::shared_ptr<const TracerProvider> provider_;
  std::shared_ptr<const Scope> scope_;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  static std::shared_ptr<TracerProvider> Make(ProviderOptions options);

  Tracer GetTracer(std::string scope_name) const;
  const std::shared_ptr<const Resource>& resource() const { return resource_; }
  const SpanLimits& limits() const { return limits_; }

  // Once: the processor is flushed and shut down within the context; spans
  // ended later are discarded.
  [[nodiscard]] Status Shutdown(const Context& ctx);

 private:
  friend class Span;
  friend class Tracer;
  explicit TracerProvider(ProviderOptions options);
  std::shared_ptr<SpanProcessor> processor_;
  SpanLimits limits_;
  std::shared_ptr<const Resource> resource_;
  std::atomic<bool> shut_{false};
};

}  // namespace kesh::otlp
