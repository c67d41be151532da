/*
 * Implements the board on Linux: LinuxEnv maps each board path under its root directory and serves
 * files, the clock, the shell, mount checks, free space and random bytes through POSIX calls.
 * Files it opens come back as PosixFile objects that do positioned I/O on one descriptor and close
 * it when destroyed. env() returns the Env stored by setEnv, or else a LinuxEnv at "/".
 * writeWholeFile combines open, flush and rename so that the target is only ever replaced by a
 * complete file.
 */
#include "platform/env.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

// The archive grows past 4 GiB and the clock past 2038; a 32-bit board must
// be built with 64-bit file offsets and times (the build sets both).
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "build with -D_TIME_BITS=64");

namespace platform {
namespace {

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // Loops until n bytes are in; EINTR retries at the same offset, while end of file or any other
  // error stops early, so a short count means either.
  size_t readAt(uint64_t offset, void* out, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r =
          ::pread(fd_, static_cast<char*>(out) + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

  // A short count tells the caller the write stopped partway; the bytes before it may already be
  // in the file.
  size_t writeAt(uint64_t offset, const void* data, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, static_cast<const char*>(data) + done, n - done,
                           static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

  bool flush() override {
    // pwrite leaves nothing in user space; fdatasync makes it durable.
    return ::fdatasync(fd_) == 0;
  }

  // A failed fstat reports 0, the same as an empty file.
  uint64_t size() override {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  bool truncate(uint64_t size) override {
    int r;
    do {
      r = ::ftruncate(fd_, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    return r == 0;
  }

 private:
  int fd_;
};

// Null until setEnv stores a board; the release store and acquire load let another thread see the
// installed Env fully built.
std::atomic<Env*> installed{nullptr};

}  // namespace

// Trailing slashes are stripped so that path() adds exactly one: "/tmp/board/" becomes
// "/tmp/board", and "/" becomes empty.
LinuxEnv::LinuxEnv(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

// With root "/tmp/board", "/nv/CASHIERS" maps to "/tmp/board/nv/CASHIERS"; a relative "nv/x" gets
// the slash inserted, and with the empty root of "/" the board path comes back unchanged.
std::string LinuxEnv::path(std::string_view boardPath) const {
  std::string p = root_;
  if (boardPath.empty() || boardPath.front() != '/') p += '/';
  p += boardPath;
  return p;
}

std::unique_ptr<File> LinuxEnv::open(std::string_view boardPath, OpenMode mode) {
  // O_CLOEXEC keeps the descriptor out of commands started through shell().
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::Read:
      flags |= O_RDONLY;
      break;
    case OpenMode::Update:
      flags |= O_RDWR;
      break;
    case OpenMode::Create:
      flags |= O_RDWR | O_CREAT;
      break;
    case OpenMode::Truncate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  // The 0644 mode matters only when O_CREAT makes a new file.
  int fd = ::open(path(boardPath).c_str(), flags, 0644);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixFile>(fd);
}

bool LinuxEnv::exists(std::string_view boardPath) const {
  struct stat st {};
  return ::stat(path(boardPath).c_str(), &st) == 0;
}

bool LinuxEnv::makeDirectory(std::string_view boardPath) {
  // EEXIST counts as success, so repeated calls on one path keep returning true.
  return ::mkdir(path(boardPath).c_str(), 0755) == 0 || errno == EEXIST;
}

bool LinuxEnv::remove(std::string_view boardPath) {
  return ::unlink(path(boardPath).c_str()) == 0;
}

bool LinuxEnv::rename(std::string_view from, std::string_view to) {
  const std::string target = path(to);
  if (::rename(path(from).c_str(), target.c_str()) != 0) return false;
  // The new name is durable once its directory is.
  const size_t slash = target.find_last_of('/');
  // For "/tmp/board/nv/FILE" the directory synced is "/tmp/board/nv/".
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Once the rename itself succeeded, a failed open or fsync of the directory still returns false
  // although the new name is in place.
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

uint32_t LinuxEnv::now() const {
  // Seconds are cut to 32 bits; the unsigned value covers times up to the year 2106.
  return static_cast<uint32_t>(::time(nullptr));
}

int LinuxEnv::shell(const std::string& command) {
  return std::system(command.c_str());
}

bool LinuxEnv::isMountPoint(std::string_view dir) const {
  std::string d = path(dir);
  struct stat self {
  }, parent{};
  if (::stat(d.c_str(), &self) != 0) return false;
  // ".." is appended directly, so dir needs a trailing slash as kSdMountPoint has: "/mnt/sd/" is
  // compared with "/mnt/sd/..".
  if (::stat((d + "..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

uint64_t LinuxEnv::availableBytes(std::string_view dir) const {
  struct statvfs vfs {};
  // All ones on failure, so a caller checking for room sees plenty rather than none.
  if (::statvfs(path(dir).c_str(), &vfs) != 0) return ~uint64_t{0};
  // Fragment size times the blocks free to unprivileged users.
  return static_cast<uint64_t>(vfs.f_frsize) * static_cast<uint64_t>(vfs.f_bavail);
}

void LinuxEnv::randomBytes(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::getrandom(out + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail otherwise on a kernel that has it; never hand
      // out a key made of uninitialised bytes.
      std::abort();
    }
    done += static_cast<size_t>(r);
  }
}

Env& env() {
  // Built on the first call; C++ makes this initialisation thread-safe.
  static LinuxEnv board;
  Env* e = installed.load(std::memory_order_acquire);
  return e ? *e : board;
}

void setEnv(Env* board) {
  installed.store(board, std::memory_order_release);
}

std::string temporaryName(std::string_view boardPath) {
  return std::string(boardPath) + ".tmp";
}

bool writeWholeFile(std::string_view boardPath, std::string_view bytes) {
  Env& board = env();
  const std::string temporary = temporaryName(boardPath);
  bool ok = false;
  {
    auto file = board.open(temporary, OpenMode::Truncate);
    if (!file) return false;
    // Both the whole write and fdatasync must succeed; the file closes at the end of this block,
    // before the rename.
    ok = file->writeAt(0, bytes.data(), bytes.size()) == bytes.size() && file->flush();
  }
  if (ok) ok = board.rename(temporary, boardPath);
  // The result of the unlink is ignored; after a rename that moved the file, nothing is left under
  // the temporary name.
  if (!ok) board.remove(temporary);
  return ok;
}

void sleepMs(unsigned milliseconds) {
  // 1500 ms becomes one second and 500000000 nanoseconds.
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the remaining time back into left, so a signal resumes with what is left
  // instead of starting over.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::string formatLocalTime(uint32_t t, const char* format) {
  time_t tt = static_cast<time_t>(t);
  tm local{};
  ::localtime_r(&tt, &local);
  char buf[128];
  // strftime returns 0 when the text and its terminator do not fit in 128 bytes, which yields an
  // empty string.
  size_t n = ::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

}  // namespace platform
