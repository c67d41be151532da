/*
 * hex records a non-fatal test failure naming the text when fromHex refuses it; runCommand reads a
 * popen pipe to its end.
 */
#include "tests/support/test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

namespace testing_support {

Bytes hex(std::string_view text) {
  Bytes out;
  EXPECT_TRUE(fromHex(text, out)) << text;
  return out;
}

std::pair<std::string, int> runCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  // The status is -1 when popen failed or the shell did not exit normally.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace testing_support
