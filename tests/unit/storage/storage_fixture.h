// The board every storage test runs on: a temporary board with its SD card
// mounted, behind the power-cut Env, with a registered test device and the
// test document kinds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/fr_status.h"
#include "platform/paths.h"
#include "sim/fault_env.h"
#include "storage/archive_file.h"
#include "storage/internal_storage.h"
#include "tests/support/fake_env.h"
#include "tests/support/test_documents.h"

namespace storage_test {

using testing_support::makeTestDocument;
using testing_support::TestDevice;
using testing_support::TestDocument;

inline const std::string kArchivePath =
    std::string(paths::kSdMountPoint) + std::string(paths::kArchiveName);

class StorageTest : public testing::Test {
 protected:
  void SetUp() override {
    board.layOutWithCard();
    platform::setEnv(&power);
    testing_support::installTestDocuments();
    device = TestDevice::install();
    FrStatus::reset();
  }
  void TearDown() override { platform::setEnv(&board); }

  // The archive as the start leaves it: prepared, open, the internal
  // storage brought up to date.
  std::unique_ptr<ArchiveFile> startArchive() {
    auto archive = std::make_unique<ArchiveFile>(kArchivePath);
    EXPECT_TRUE(archive->prepare());
    EXPECT_TRUE(archive->open());
    InternalStorage::rebuildFromArchive(*archive);
    return archive;
  }

  // Stores a document made now; its result code.
  uint32_t store(ArchiveFile& archive, const std::shared_ptr<TestDocument>& doc) {
    return archive.storeDocument(doc);
  }

  std::shared_ptr<TestDocument> doc(uint8_t type, uint16_t cycle = 1) {
    board.advance(60);
    return makeTestDocument(type, board.now(), cycle);
  }

  Bytes readArchive(uint64_t offset, size_t n) {
    auto file = board.open(kArchivePath, platform::OpenMode::Read);
    Bytes out(n, '\0');
    if (!file || file->readAt(offset, out.data(), n) != n) ADD_FAILURE() << "read at " << offset;
    return out;
  }
  void writeArchive(uint64_t offset, const Bytes& bytes) {
    auto file = board.open(kArchivePath, platform::OpenMode::Update);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->writeAt(offset, bytes.data(), bytes.size()), bytes.size());
  }

  testing_support::FakeEnv board;
  sim::FaultEnv power{board};
  TestDevice device;
};

}  // namespace storage_test
