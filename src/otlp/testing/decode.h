#pragma once
// An independent reading of OTLP protobuf bodies for tests: `protoc
// --decode` against testing/trace.proto gives the message in protobuf's text
// form, and --encode makes bodies from that form.

#include <string>

#include <gtest/gtest.h>

#include "testing/process.h"

namespace kesh::testing {

// "ExportTraceServiceRequest" or another message of trace.proto.
inline ::testing::AssertionResult ProtocRun(const std::string& mode, const std::string& message,
                                            const std::string& in, std::string& out) {
  ProgramResult r = RunProgram({"protoc", "--" + mode + "=kesh.test." + message,
                                "-I", KESH_OTLP_TRACE_PROTO_DIR, "trace.proto"},
                               {"PATH=/usr/bin:/bin"}, in);
  if (r.exit_code != 0) return ::testing::AssertionFailure() << "protoc: " << r.err;
  out = r.out;
  return ::testing::AssertionSuccess();
}

// The text form of a request body; fails the test when protoc refuses it.
inline std::string DecodeTraceRequest(const std::string& body) {
  std::string text;
  EXPECT_TRUE(ProtocRun("decode", "ExportTraceServiceRequest", body, text));
  return text;
}

}  // namespace kesh::testing
