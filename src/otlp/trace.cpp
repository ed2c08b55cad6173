/*
 * Makes spans, applies the limits and passes them to the one processor. A Tracer and its Spans
 * each hold a shared pointer to the provider, so it outlives them. StartRoot fills in and trims
 * the data, and End gives it away. Both skip the processor once Shutdown has set the shared flag.
 */
#include "otlp/trace.h"

#include <openssl/rand.h>

#include <algorithm>

namespace kesh::otlp {
namespace {

template <size_t N>
std::array<uint8_t, N> RandomId() {
  std::array<uint8_t, N> id{};
  // A zero id is invalid; OpenSSL's source does not fail once seeded, and a
  // failure leaves zeros that the loop replaces.
  while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }))
    (void)RAND_bytes(id.data(), static_cast<int>(N));
  return id;
}

}  // namespace

TraceId NewTraceId() { return RandomId<16>(); }
SpanId NewSpanId() { return RandomId<8>(); }

TracerProvider::TracerProvider(ProviderOptions options)
    : processor_(std::move(options.processor)),
      limits_(options.limits),
      resource_(std::make_shared<const Resource>(std::move(options.resource))) {}

std::shared_ptr<TracerProvider> TracerProvider::Make(ProviderOptions options) {
  // The constructor is private, which rules out make_shared; GetTracer's shared_from_this needs
  // the object to be owned by a shared_ptr.
  return std::shared_ptr<TracerProvider>(new TracerProvider(std::move(options)));
}

Tracer TracerProvider::GetTracer(std::string scope_name) const {
  return Tracer(shared_from_this(), std::make_shared<const Scope>(Scope{std::move(scope_name)}));
}

Status TracerProvider::Shutdown(const Context& ctx) {
  // The exchange lets only the first caller through, and raises the flag before the flush so that
  // spans ended from then on stay out.
  if (shut_.exchange(true) || !processor_) return Ok();
  Status flushed = processor_->ForceFlush(ctx);
  Status shut = processor_->Shutdown(ctx);
  // The processor is shut down even when the flush fails, and the flush error takes precedence.
  if (!flushed) return flushed;
  return shut;
}

Span Tracer::StartRoot(std::string name, Time start, Attributes attributes) const {
  SpanData d;
  d.trace_id = NewTraceId();
  d.span_id = NewSpanId();
  d.name = std::move(name);
  d.start = d.end = start;
  const SpanLimits& lim = provider_->limits_;
  // With a limit of 128 and 130 attributes, the first 128 stay and 2 are counted as dropped.
  if (lim.attributes >= 0 && attributes.size() > static_cast<size_t>(lim.attributes)) {
    d.dropped_attributes = static_cast<uint32_t>(attributes.size() - lim.attributes);
    attributes.resize(lim.attributes);
  }
  if (lim.attribute_value_length >= 0)
    for (Attribute& a : attributes)
      if (auto* s = std::get_if<std::string>(&a.value); s && s->size() > static_cast<size_t>(lim.attribute_value_length))
        s->resize(lim.attribute_value_length);
  d.attributes = std::move(attributes);
  d.resource = provider_->resource_;
  d.scope = scope_;
  if (provider_->processor_ && !provider_->shut_.load()) provider_->processor_->OnStart(d);
  return Span(provider_, std::move(d));
}

void Span::End(Time end) {
  // The first End moves data_ out, so a second must not reach the processor.
  if (std::exchange(ended_, true)) return;
  data_.end = end;
  if (provider_->processor_ && !provider_->shut_.load()) provider_->processor_->OnEnd(std::move(data_));
}

}  // namespace kesh::otlp
