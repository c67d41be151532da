// A fake board with the /nv folder on which chosen files fail, for the tests
// of what a failing flash does to the tables and settings. A fault set on a
// path also hits the temporary name a whole-file write builds that file
// under, so a test says which file fails, not how the code writes it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "tests/support/fake_env.h"

namespace config_test {

enum class Fault {
  Write,   // writes stop half way
  Flush,   // flushes fail
  Rename,  // renames onto the file fail
  Read,    // reads come back half way
};

inline const char* nameOf(Fault f) {
  switch (f) {
    case Fault::Write:
      return "Write";
    case Fault::Flush:
      return "Flush";
    case Fault::Rename:
      return "Rename";
    case Fault::Read:
      return "Read";
  }
  return "";
}

// The real file, but for the operations its faults break.
class FaultyFile : public platform::File {
 public:
  FaultyFile(std::unique_ptr<platform::File> inner, std::set<Fault> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}
  size_t readAt(uint64_t offset, void* out, size_t n) override {
    return inner_->readAt(offset, out, faults_.count(Fault::Read) ? n / 2 : n);
  }
  size_t writeAt(uint64_t offset, const void* data, size_t n) override {
    return inner_->writeAt(offset, data, faults_.count(Fault::Write) ? n / 2 : n);
  }
  bool flush() override { return !faults_.count(Fault::Flush) && inner_->flush(); }
  uint64_t size() override { return inner_->size(); }
  bool truncate(uint64_t size) override { return inner_->truncate(size); }

 private:
  std::unique_ptr<platform::File> inner_;
  std::set<Fault> faults_;
};

class FaultyBoard : public testing_support::FakeEnv {
 public:
  FaultyBoard() { makeDirectory("/nv"); }

  void fail(Fault fault, std::string_view boardPath) {
    faults_[std::string(boardPath)].insert(fault);
  }
  void heal() { faults_.clear(); }

  // How often a path was opened since the last reset.
  int opens(std::string_view boardPath) const {
    auto it = opens_.find(std::string(boardPath));
    return it == opens_.end() ? 0 : it->second;
  }
  void resetOpens() { opens_.clear(); }

  std::unique_ptr<platform::File> open(std::string_view boardPath,
                                       platform::OpenMode mode) override {
    ++opens_[std::string(boardPath)];
    auto file = FakeEnv::open(boardPath, mode);
    const std::set<Fault> faults = faultsOf(boardPath);
    if (!file || faults.empty()) return file;
    return std::make_unique<FaultyFile>(std::move(file), faults);
  }

  bool rename(std::string_view from, std::string_view to) override {
    if (faultsOf(to).count(Fault::Rename)) return false;
    return FakeEnv::rename(from, to);
  }

 private:
  std::set<Fault> faultsOf(std::string_view boardPath) const {
    std::set<Fault> all;
    for (const auto& [path, faults] : faults_) {
      if (boardPath == path || boardPath == platform::temporaryName(path)) {
        all.insert(faults.begin(), faults.end());
      }
    }
    return all;
  }

  std::map<std::string, std::set<Fault>> faults_;
  std::map<std::string, int> opens_;
};

// Names the cases of a test parameterised by Fault.
inline std::string faultName(const testing::TestParamInfo<Fault>& info) {
  return nameOf(info.param);
}

}  // namespace config_test
