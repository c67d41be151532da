// The opened target: the board seen read only, the archive opened through
// the firmware's own code, the device data and key of the board.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "config/device_data.h"
#include "config/eeprom.h"
#include "encoding/bytes.h"
#include "host/archive_inspect.h"
#include "platform/paths.h"

namespace host::archive_inspect {

using namespace archive_layout;

// The board seen read only: every file opens for reading whatever the caller
// asks for, nothing is created, removed or renamed and no shell command
// runs. The firmware's loaders, which write on the device, then simply fail
// to write.
class Inspection::ReadOnlyBoard : public platform::LinuxEnv {
 public:
  using platform::LinuxEnv::LinuxEnv;

  std::unique_ptr<platform::File> open(std::string_view boardPath,
                                       platform::OpenMode mode) override {
    if (mode == platform::OpenMode::Create || mode == platform::OpenMode::Truncate) {
      return nullptr;
    }
    return LinuxEnv::open(boardPath, platform::OpenMode::Read);
  }
  bool makeDirectory(std::string_view) override { return false; }
  bool remove(std::string_view) override { return false; }
  bool rename(std::string_view, std::string_view) override { return false; }
  int shell(const std::string&) override { return 1; }
};

std::unique_ptr<Inspection> Inspection::open(const std::string& target, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(target, ec);
  if (!fs::exists(status)) {
    error = "cannot open " + target + ": " +
            (ec && ec != std::errc::no_such_file_or_directory ? ec.message()
                                                              : "no such file or directory");
    return nullptr;
  }
  std::unique_ptr<Inspection> source(new Inspection);
  std::string archivePath;
  if (fs::is_directory(status)) {
    source->onBoard_ = true;
    source->board_ = std::make_unique<ReadOnlyBoard>(fs::absolute(target).string());
    archivePath = std::string(paths::kSdMountPoint) + std::string(paths::kArchiveName);
  } else if (fs::is_regular_file(status)) {
    source->board_ = std::make_unique<ReadOnlyBoard>("/");
    archivePath = fs::absolute(target).lexically_normal().string();
  } else {
    error = target + " is neither a board directory nor an archive file";
    return nullptr;
  }
  source->previous_ = &platform::env();
  platform::setEnv(source->board_.get());
  platform::Env& board = *source->board_;

  if (source->onBoard_ && !board.exists(archivePath)) {
    static_cast<void>(fs::status(board.path(archivePath), ec));
    if (ec && ec != std::errc::no_such_file_or_directory) {
      error = "cannot open " + board.path(archivePath) + ": " + ec.message();
      return nullptr;
    }
    error = "no archive on the board " + target + ": " + board.path(archivePath) + " is missing";
    if (!board.exists(paths::kSdMountPoint)) {
      error += " (is it a board directory?)";
    } else if (!board.exists(paths::kSdPartition)) {
      error += " (no SD card in the slot)";
    }
    return nullptr;
  }
  source->raw_ = board.open(archivePath, platform::OpenMode::Read);
  if (!source->raw_) {
    error = "cannot open " + board.path(archivePath) + ": " + std::strerror(errno);
    return nullptr;
  }
  Bytes head;
  Bytes second;
  if (!source->readArchive(0, 4, head) || !source->readArchive(kSecondMagicOffset, 4, second) ||
      le::getU32(head, 0) != kMagic || le::getU32(second, 0) != kMagic) {
    error = board.path(archivePath) + " is not an archive file (its archive marks are missing)";
    return nullptr;
  }
  source->archive_ = std::make_unique<ArchiveFile>(archivePath);
  if (!source->archive_->open()) {
    error = "cannot open " + board.path(archivePath);
    return nullptr;
  }

  if (!source->onBoard_) {
    source->notes_.push_back("a single archive file: there is no EEPROM and no internal storage");
    return source;
  }
  if (!board.exists(paths::kSdPartition)) {
    source->notes_.push_back("the SD card is out of the slot: its files are read as it left them");
  }
  if (board.exists(paths::kEeprom)) {
    // The board's model and registration data become the current ones, so
    // documents are rebuilt as this device rebuilds them. On the read-only
    // board the key is not written back (nor made up when there is none),
    // so it is read here.
    eeprom::loadDeviceData();
    Bytes key;
    if (auto file = board.open(paths::kEeprom, platform::OpenMode::Read)) {
      key.assign(eeprom::kDeviceKeySize, '\0');
      if (file->readAt(eeprom::kDeviceKeyOffset, key.data(), key.size()) != key.size()) {
        key.clear();
      }
    }
    if (std::all_of(key.begin(), key.end(), [](char c) { return c == '\xFF'; })) key.clear();
    source->key_ = key;
    device_data::setDeviceKey(key);
  }
  return source;
}

Inspection::~Inspection() {
  archive_.reset();
  raw_.reset();
  if (previous_) platform::setEnv(previous_);
}

uint64_t Inspection::archiveSize() {
  return raw_ ? raw_->size() : 0;
}

bool Inspection::readArchive(uint64_t offset, size_t n, Bytes& out) {
  out.assign(n, '\0');
  return raw_ && raw_->readAt(offset, out.data(), n) == n;
}

}  // namespace host::archive_inspect
