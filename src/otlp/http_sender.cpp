/*
 * Turns a batch of spans into one protobuf POST and the collector's answer into a Status.
 * NewHttpSender checks and completes the address, so Export can use it unchanged. Export builds
 * the whole request before it takes the mutex, so only the exchange and the handling of its answer
 * are serialized. Shutdown just raises a flag that Export reads first; it does not wait for a
 * request already under way.
 */
#include "otlp/http_sender.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "http/client.h"
#include "otlp/encode.h"
#include "otlp/errors.h"

namespace kesh::otlp {
namespace {

// The sender's own bound of one request; the caller's context bounds it too.
constexpr Duration kExportTimeout = 10 * kSecond;

class HttpSender final : public SpanExporter {
 public:
  HttpSender(std::string url, std::map<std::string, std::string> headers)
      : url_(std::move(url)), headers_(std::move(headers)) {}

  Status Export(const Context& ctx, std::span<const SpanData> spans) override {
    if (shut_.load()) return Fail(kErrExporterShutDown);
    http::ClientRequest req;
    req.method = "POST";
    req.url = url_;
    for (const auto& [name, value] : headers_) http::SetHeader(req.headers, name, value);
    http::SetHeader(req.headers, "Content-Type", "application/x-protobuf");
    req.body = EncodeTraceRequest(spans);
    req.timeout = kExportTimeout;

    std::lock_guard lock(inFlight_);
    KESH_ASSIGN_OR_RETURN(http::ClientReply reply, http::Exchange(ctx, req));
    if (reply.status < 200 || reply.status > 299)
      return Fail(Code::kUnavailable, fmt::format("otlp: the collector answered {}", reply.status));
    // The 2xx status has already settled the result, so an undecodable body or rejected spans are
    // only reported and Export still returns Ok.
    Result<PartialSuccess> ps = DecodeTraceResponse(reply.body);
    if (!ps) {
      ReportError(ps.error());
    } else if (ps->rejected_spans > 0) {
      ReportError(Error(Code::kUnavailable,
                        fmt::format("otlp: the collector rejected {} spans", ps->rejected_spans)));
    }
    return Ok();
  }

  Status Shutdown(const Context&) override {
    shut_.store(true);
    return Ok();
  }

 private:
  const std::string url_;
  const std::map<std::string, std::string> headers_;
  std::mutex inFlight_;
  std::atomic<bool> shut_{false};
};

}  // namespace

Result<std::unique_ptr<SpanExporter>> NewHttpSender(std::string endpoint,
                                                    std::map<std::string, std::string> headers) {
  std::string_view rest = endpoint;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  else if (rest.starts_with("https://")) rest.remove_prefix(8);
  else return Fail(Code::kInvalidArgument, "otlp: the trace address is not an http(s) address");
  const size_t slash = rest.find('/');
  if (rest.substr(0, slash).empty())
    return Fail(Code::kInvalidArgument, "otlp: the trace address has no host");
  // rest points into endpoint and may dangle once this append reallocates, so it is not used
  // afterwards.
  if (slash == std::string_view::npos) endpoint += '/';
  return std::unique_ptr<SpanExporter>(new HttpSender(std::move(endpoint), std::move(headers)));
}

}  // namespace kesh::otlp
