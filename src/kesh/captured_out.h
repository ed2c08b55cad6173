#pragma once
// What a step printed, for the tests of the install's steps: a memory
// stream the step writes to, read back whole.

#include "testing/captured_file.h"

namespace kesh::cli::testing_out {

using Captured = ::kesh::testing::CapturedFile;

}  // namespace kesh::cli::testing_out
