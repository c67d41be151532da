/*
 * Checks the CRC-16 against a bit-at-a-time reference and fixed check values, checks that
 * continuing a CRC over the rest of the data equals one run over all of it, and checks the CRC-32
 * check values.
 */
#include "encoding/crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

// The CRC-16 a bit at a time, straight from its definition: what the
// table-driven one must agree with on every length and alignment.
uint16_t crc16BitByBit(std::string_view bytes, uint16_t crc = 0xFFFF) {
  for (char c : bytes) {
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      // Most significant bit first with polynomial 0x1021 and no final XOR, so empty input returns
      // the starting 0xFFFF unchanged.
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

TEST(Crc16, CheckValues) {
  EXPECT_EQ(crc16("123456789"), 0x29B1);
  EXPECT_EQ(crc16(""), 0xFFFF);
  EXPECT_EQ(crc16(std::string(1, '\0')), 0xE1F0);
}

TEST(Crc16, AgreesWithTheBitwiseCrcOnRandomDataOfEveryLengthAndOffset) {
  // A fixed seed makes a failure repeat with the same data.
  std::mt19937 random(20261216);
  std::string data(600, '\0');
  for (char& c : data) c = static_cast<char>(random());
  const Crc16Table table;
  for (size_t offset = 0; offset < 9; ++offset) {
    // Lengths step by 1 up to 16, then by 2, 3 and more, so every short length is tried while the
    // loop stays small; offsets 0 to 8 shift the start across alignments.
    for (size_t length = 0; offset + length <= data.size(); length += 1 + length / 16) {
      const std::string_view piece = std::string_view(data).substr(offset, length);
      ASSERT_EQ(table.compute(piece), crc16BitByBit(piece)) << offset << "+" << length;
    }
  }
}

TEST(Crc16, UpdateInPiecesEqualsOneRun) {
  std::mt19937 random(7);
  std::string data(1000, '\0');
  for (char& c : data) c = static_cast<char>(random());
  const Crc16Table table;
  // The cuts at 0 and 1000 put all the data on one side.
  for (size_t cut : {0, 1, 7, 8, 9, 63, 500, 999, 1000}) {
    const std::string_view all(data);
    EXPECT_EQ(table.update(table.compute(all.substr(0, cut)), all.substr(cut)), crc16(all)) << cut;
  }
}

TEST(Crc32, CheckValues) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
}

}  // namespace
