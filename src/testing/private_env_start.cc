// Every test binary enters its private home (testing/private_env.h) before
// any static initializer of its tests runs: a test file's constants made
// from the environment (a usage text naming the state folder, say) must see
// the private folders, as its tests and their children do. Linked as an
// object into every test binary, whichever main it has.
#include <cstdlib>

#include "testing/private_env.h"

namespace {

kesh::testing::PrivateEnvironment* g_private_env = nullptr;

// After every static destructor (registered first, run last), and only in
// the process that made the folder.
void LeavePrivateEnvironment() {
  delete g_private_env;
  g_private_env = nullptr;
}

// 101: the first priority a program may use; before the default one of
// every other initializer.
__attribute__((constructor(101))) void EnterPrivateEnvironment() {
  g_private_env = new kesh::testing::PrivateEnvironment();
  std::atexit(LeavePrivateEnvironment);
}

}  // namespace
