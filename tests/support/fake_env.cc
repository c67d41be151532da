/*
 * Backs the fake board with a fresh host temporary folder under LinuxEnv and registers it as the
 * process's board for its lifetime. Destruction unregisters it and then deletes the folder. Each
 * file opened is wrapped so flush returns true without syncing, while reads, writes, size and
 * truncate go to the real file. Shell, mount and free-space queries answer from fields the test
 * sets.
 */
#include "tests/support/fake_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "platform/paths.h"

namespace testing_support {

std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "okta-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern becomes the created folder's path; failure
  // throws.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void removeTree(const std::string& dir) {
  std::error_code ec;
  // The error_code overload keeps removal from throwing, which matters in a destructor; failures
  // are ignored.
  std::filesystem::remove_all(dir, ec);
}

FakeEnv::FakeEnv() : platform::LinuxEnv(makeTempDir()) {
  platform::setEnv(this);
}

FakeEnv::~FakeEnv() {
  // Unregistered before the folder goes, so no later call reaches a board whose files are gone.
  platform::setEnv(nullptr);
  removeTree(root());
}

namespace {

class UnsyncedFile : public platform::File {
 public:
  explicit UnsyncedFile(std::unique_ptr<platform::File> inner) : inner_(std::move(inner)) {}
  size_t readAt(uint64_t offset, void* out, size_t n) override {
    return inner_->readAt(offset, out, n);
  }
  size_t writeAt(uint64_t offset, const void* data, size_t n) override {
    return inner_->writeAt(offset, data, n);
  }
  bool flush() override { return true; }
  uint64_t size() override { return inner_->size(); }
  bool truncate(uint64_t size) override { return inner_->truncate(size); }

 private:
  std::unique_ptr<platform::File> inner_;
};

}  // namespace

std::unique_ptr<platform::File> FakeEnv::open(std::string_view boardPath, platform::OpenMode mode) {
  auto file = platform::LinuxEnv::open(boardPath, mode);
  // A failed open stays null rather than being wrapped.
  if (!file) return nullptr;
  return std::make_unique<UnsyncedFile>(std::move(file));
}

int FakeEnv::shell(const std::string& command) {
  // Recorded, never run; every command answers the same status.
  commands_.push_back(command);
  return shellStatus_;
}

bool FakeEnv::isMountPoint(std::string_view) const {
  return mounted_;
}

uint64_t FakeEnv::availableBytes(std::string_view) const {
  return available_;
}

void FakeEnv::layOutWithCard() {
  for (const char* dir : {"/nv", "/mnt", "/mnt/sd", "/dev"}) makeDirectory(dir);
  // An empty file stands for the card's partition, and the mount query then answers true.
  writeFile(paths::kSdPartition, "");
  mounted_ = true;
}

void FakeEnv::writeFile(std::string_view boardPath, const std::string& bytes) {
  std::filesystem::path p = path(boardPath);
  std::filesystem::create_directories(p.parent_path());
  // path() maps the board path into the temporary root; trunc replaces any earlier content.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string FakeEnv::readFile(std::string_view boardPath) const {
  std::ifstream in(path(boardPath), std::ios::binary);
  // A missing file leaves the stream failed, which yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testing_support
