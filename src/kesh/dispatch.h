#pragma once
// The command dispatcher: picks the verb from argv and runs it.

namespace kesh::cli {

// Runs kesh with the given arguments; returns the process exit code
// (0 success, 1 failure, 2 usage error).
int Main(int argc, char** argv);

}  // namespace kesh::cli
