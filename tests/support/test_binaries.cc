// The paths of the programs under test, known to the build alone. This is
// the one source that holds them, so every other source of the tests
// compiles the same in any checkout (and is found in the compiler cache).
#include "tests/support/test_util.h"

namespace testing_support {

const char* simBinary() {
  return OKTA_SIM_PATH;
}
const char* hostBinary() {
  return OKTA_HOST_PATH;
}
const char* archiveBinary() {
  return OKTA_ARCHIVE_PATH;
}
const char* replaysDir() {
  return OKTA_REPLAYS_DIR;
}

}  // namespace testing_support
