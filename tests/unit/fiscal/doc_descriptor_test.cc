// The 64-byte index record of a stored document: layout, reserved bytes kept
// as read, and the header CRC over bytes 0 to 37.
#include "fiscal/doc_descriptor.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include "encoding/crc.h"

namespace {

using testing_support::hex;

// Each field gets a distinct value, so a misplaced or misordered field shows in the encoded bytes.
DocDescriptor sample() {
  DocDescriptor d;
  d.type = 5;
  d.fdNumber = 0x11223344;
  d.dateTime = 1700000000;  // 00F15365
  d.cycleNumber = 0x0102;
  d.fiscalSign = 0xA1B2C3D4;
  d.cashierNumber = 3;
  d.recordSize = 0x0304;
  d.recordOffset = 0x0102030405060708ull;
  d.recordCrc = 0xBEEF;
  d.regFdNumber = 0x55667788;
  // This arbitrary CRC is encoded as given; only sealHeader computes a real one.
  d.headerCrc = 0x1234;
  return d;
}

TEST(DocDescriptor, FieldsLandAtTheirOffsetsLittleEndian) {
  const Bytes bytes = sample().encode();
  ASSERT_EQ(bytes.size(), DocDescriptor::kSize);
  // Every field is little-endian and fields follow each other with no gaps, for 64 bytes in all.
  EXPECT_EQ(bytes, hex("05"                                                   // 0 type
                       "44332211"                                             // 1 fdNumber
                       "00F15365"                                             // 5 dateTime
                       "0201"                                                 // 9 cycleNumber
                       "D4C3B2A1"                                             // 11 fiscalSign
                       "03"                                                   // 15 cashierNumber
                       "0403"                                                 // 16 recordSize
                       "0807060504030201"                                     // 18 recordOffset
                       "EFBE"                                                 // 26 recordCrc
                       "88776655"                                             // 28 regFdNumber
                       "000000000000"                                         // 32 reserved
                       "3412"                                                 // 38 headerCrc
                       "000000000000000000000000000000000000000000000000"));  // 40 reserved
}

TEST(DocDescriptor, DecodeKeepsReservedBytesAndRefusesOtherLengths) {
  Bytes bytes(DocDescriptor::kSize, '\0');
  // Byte i holds i + 1 (1 to 64), so each decoded field shows its offset. fdNumber reads bytes 1
  // to 4 as 0x05040302, and headerCrc reads bytes 38 and 39 as 0x2827.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i + 1);

  DocDescriptor d;
  ASSERT_TRUE(d.decode(bytes));
  EXPECT_EQ(d.type, 1);
  EXPECT_EQ(d.fdNumber, 0x05040302u);
  EXPECT_EQ(d.cashierNumber, 16);
  EXPECT_EQ(d.recordOffset, 0x1A19181716151413ull);
  EXPECT_EQ(d.headerCrc, 0x2827);
  EXPECT_EQ(d.reserved1[0], 33);
  EXPECT_EQ(d.reserved2[23], 64);
  EXPECT_EQ(d.encode(), bytes);  // read and written back: the same 64 bytes

  const DocDescriptor before = d;
  // A decode of 63 or 65 bytes is refused and leaves every field as it was.
  EXPECT_FALSE(d.decode(bytes.substr(1)));
  EXPECT_FALSE(d.decode(bytes + '\0'));
  EXPECT_EQ(d, before);
}

TEST(DocDescriptor, HeaderCrcCoversBytesZeroToThirtySeven) {
  DocDescriptor d = sample();
  d.sealHeader();
  // The CRC covers bytes 0 to 37, which is everything before the CRC field itself.
  EXPECT_EQ(d.headerCrc, crc16(d.encode().substr(0, 38)));
  EXPECT_TRUE(d.headerCrcValid());

  DocDescriptor tail = d;
  tail.reserved2[10] = 0xFF;  // beyond byte 37: not covered
  EXPECT_TRUE(tail.headerCrcValid());

  DocDescriptor lastCovered = d;
  // reserved1 spans bytes 32 to 37, so its element 5 is the last covered byte.
  lastCovered.reserved1[5] = 0x01;  // byte 37
  EXPECT_FALSE(lastCovered.headerCrcValid());

  DocDescriptor resized = d;
  resized.recordSize += 1;  // a store that changes the size must seal again
  EXPECT_FALSE(resized.headerCrcValid());
  resized.sealHeader();
  EXPECT_TRUE(resized.headerCrcValid());
}

}  // namespace
