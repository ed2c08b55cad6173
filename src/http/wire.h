#pragma once
// Boost.Beast parsers for this component's sources alone (no header other
// components include reaches Beast or Asio): a request parser for the
// server and a reply parser for the client that hold the message in this
// component's own types and bound what a peer may send before its body:
// the request or status line, each header line, the number of header
// lines and the whole header. The body goes to a sink that stops at a
// limit given per read.
//
// Not safe for concurrent use; one parser reads one message.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"

namespace kesh::http::wire {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// What a peer may send before the body: the whole header, 1 MiB; no honest
// peer of ours sends more than a few
// dozen lines or a line past a few KiB.
struct HeaderLimits {
  size_t line = 64 * 1024;    // the request or status line, and each header line
  size_t lines = 256;         // header lines
  size_t bytes = 1024 * 1024; // the whole header, first line included
};

// A body is read this much at a time: the parser's reads take only the
// room the buffer already has, 512 bytes at the least, which makes a large
// body thousands of reads (each arming a timer).
inline constexpr size_t kBodyReadRoom = 64 * 1024;

// The most a connection's read buffer holds, on either side: a whole
// header at its bound and one body read's room.
inline constexpr size_t kReadBufferMost = HeaderLimits{}.bytes + kBodyReadRoom;

// The body's bytes land here, at most `limit` of them; more ends the read
// with error::body_limit once the limit's bytes were taken. With `to`, each
// piece is handed to it instead of kept; its failure is kept in `failed`
// and ends the read (operation_canceled).
struct BodySink {
  std::string* out = nullptr;  // null: bytes are counted and dropped
  uint64_t limit = 0;
  uint64_t taken = 0;          // bytes received in all
  bool over = false;
  const std::function<Status(std::string_view)>* to = nullptr;
  std::optional<Error> failed;

  size_t Take(beast::string_view body, beast::error_code& ec) {
    const uint64_t room = limit > taken ? limit - taken : 0;
    const bool fits = body.size() <= room;
    const size_t n = fits ? body.size() : static_cast<size_t>(room);
    if (to) {
      if (n > 0) {
        if (Status s = (*to)(std::string_view(body.data(), n)); !s) {
          failed = std::move(s.error());
          ec = beast::errc::make_error_code(beast::errc::operation_canceled);
          return 0;
        }
      }
    } else if (out) {
      out->append(body.data(), n);
    }
    taken += n;
    if (!fits) {
      over = true;
      ec = bhttp::error::body_limit;
    }
    return n;
  }
};

// The part both parsers share: header lines kept in order, each counted and
// bounded, and the body handed to the sink.
template <bool kRequest>
class Parser : public bhttp::basic_parser<kRequest> {
 public:
  explicit Parser(HeaderLimits limits = {}) : limits_(limits) {
    this->header_limit(static_cast<std::uint32_t>(limits.bytes));
    // The sink bounds each read instead. (Not boost::none: this Beast
    // compares a length with an empty limit as over it.)
    this->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  const Headers& headers() const { return headers_; }
  bool chunked_body() const { return this->chunked(); }
  std::optional<uint64_t> declared_length() const {
    const auto n = this->content_length();
    if (!n) return std::nullopt;
    return *n;
  }
  // The header broke one of the limits (not only the whole header's size).
  bool over_limits() const { return over_limits_; }
  BodySink& sink() { return sink_; }

 protected:
  void lineTooLong(size_t n, beast::error_code& ec) {
    if (n <= limits_.line) return;
    over_limits_ = true;
    ec = bhttp::error::header_limit;
  }

 private:
  void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    lineTooLong(name.size() + 2 + value.size(), ec);
    if (ec) return;
    // A request names one host (400 otherwise): with two, the one a check
    // reads and the one a later hop obeys could differ.
    if constexpr (kRequest) {
      if (field == bhttp::field::host && std::exchange(saw_host_, true)) {
        ec = bhttp::error::bad_field;
        return;
      }
    }
    if (headers_.size() >= limits_.lines) {
      over_limits_ = true;
      ec = bhttp::error::header_limit;
      return;
    }
    headers_.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(beast::error_code&) override {}
  // A declared length is room taken at once, within the read's limit, rather
  // than the string growing (and faulting in pages) step by step.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length && sink_.out) sink_.out->reserve(static_cast<size_t>(std::min<uint64_t>(*length, sink_.limit)));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return sink_.Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return sink_.Take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  HeaderLimits limits_;
  Headers headers_;
  BodySink sink_;
  bool over_limits_ = false;
  bool saw_host_ = false;
};

class RequestParser final : public Parser<true> {
 public:
  using Parser::Parser;
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code& ec) override {
    lineTooLong(method.size() + 1 + target.size() + 9, ec);
    if (ec) return;
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_method;
  }

  std::string method_, target_;
  int version_ = 11;
};

class ReplyParser final : public Parser<false> {
 public:
  using Parser::Parser;
  int status() const { return status_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_status;
  }
  void on_response_impl(int status, beast::string_view reason, int, beast::error_code& ec) override {
    lineTooLong(reason.size() + 13, ec);
    if (ec) return;
    status_ = status;
  }

  int status_ = 0;
};

}  // namespace kesh::http::wire
