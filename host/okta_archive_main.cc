// okta-archive: looks into the fiscal archive of a board directory or of one
// archive file, without a running device (see host/archive_inspect.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/archive_inspect.h"

namespace {

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The firmware code that rebuilds documents writes its own diagnostic
  // lines (stored elements it does not take back, and the like) to standard
  // output. Standard output must carry the tool's answer alone, one JSON
  // object with --json, so those lines go nowhere: what matters about the
  // archive, the tool reports itself.
  const int answer = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (answer >= 0 && null >= 0) ::dup2(null, STDOUT_FILENO);

  std::ostringstream out;
  const int status =
      host::archive_inspect::run(std::vector<std::string>(argv + 1, argv + argc), out, std::cerr);
  if (!writeAll(answer >= 0 ? answer : STDOUT_FILENO, out.str())) {
    std::cerr << "okta-archive: cannot write the answer\n";
    return 3;
  }
  return status;
}
