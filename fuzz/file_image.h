// A file of the board kept in memory by its non-zero runs, and put back
// exactly. The archive is a 16 MiB head that is nearly all zeros: written
// back run by run over a file cut to its size, it costs a few kilobytes a
// time instead of sixteen megabytes, and the holes read as zeros as before.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz_support {

class FileImage {
 public:
  // Reads the whole file at a host path; false when it cannot be read.
  bool capture(const std::string& hostPath) {
    runs_.clear();
    size_ = 0;
    const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string block(1 << 16, '\0');
    uint64_t at = 0;
    bool ok = true;
    for (;;) {
      const ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(at));
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      addRuns(at, std::string_view(block.data(), static_cast<size_t>(n)));
      at += static_cast<uint64_t>(n);
    }
    ::close(fd);
    size_ = at;
    return ok;
  }

  // Makes the file at a host path exactly what was captured.
  bool restore(const std::string& hostPath) const {
    const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(size_)) == 0;
    for (const auto& [offset, bytes] : runs_) {
      ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                     static_cast<ssize_t>(bytes.size());
    }
    ::close(fd);
    return ok;
  }

  uint64_t size() const { return size_; }
  // The non-zero runs, by offset (two runs closer than kGap are one).
  const std::vector<std::pair<uint64_t, std::string>>& runs() const { return runs_; }

 private:
  static constexpr size_t kGap = 16;

  void addRuns(uint64_t base, std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
      if (bytes[i] == '\0') {
        ++i;
        continue;
      }
      size_t end = i + 1;
      size_t zeros = 0;
      while (end < bytes.size() && zeros < kGap) {
        zeros = bytes[end] == '\0' ? zeros + 1 : 0;
        ++end;
      }
      end -= zeros;
      const uint64_t offset = base + i;
      if (!runs_.empty() && runs_.back().first + runs_.back().second.size() == offset) {
        runs_.back().second.append(bytes.substr(i, end - i));
      } else {
        runs_.emplace_back(offset, std::string(bytes.substr(i, end - i)));
      }
      i = end;
    }
  }

  uint64_t size_ = 0;
  std::vector<std::pair<uint64_t, std::string>> runs_;
};

}  // namespace fuzz_support
