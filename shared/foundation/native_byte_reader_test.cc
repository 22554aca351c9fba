/*
 * Checks the reader and the writer on small byte strings written out by hand. The reader tests
 * follow one cursor through good and refused reads and look at the offset in between, while the
 * writer tests compare the exact bytes and confirm that refused calls append nothing.
 */
#include "shared/foundation/native_byte_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

using crypto::Bytes;

// Fails the test unless the action throws a validation failure with this line; an exception of
// another type is not caught here and reaches gtest.
void expectReaderValidation(const std::function<void()>& action, unsigned line) {
  try {
    action();
    ADD_FAILURE() << "no failure, expected line " << line;
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.kind(), NativeFailure::Kind::validation);
    EXPECT_EQ(failure.unit(), "NativeStorageClient");
    EXPECT_EQ(failure.line(), line);
  }
}

TEST(NativeByteReader, ReadsBigEndianIntegersInOrder) {
  // Splits into 00, 00 01 and 00 00 00 2A, that is 0, 1 and 42.
  Bytes data{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x2A};
  NativeByteReader reader(data);
  EXPECT_EQ(reader.readInteger(1), 0u);
  EXPECT_EQ(reader.readInteger(2), 1u);
  EXPECT_EQ(reader.readInteger(4), 42u);
  reader.requireEnd();
  Bytes wide{0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8};
  EXPECT_EQ(NativeByteReader(wide).readInteger(8), 0xFFFEFDFCFBFAF9F8u);
}

TEST(NativeByteReader, ShortReadFailsAndLeavesTheOffset) {
  Bytes data{1, 2, 3};
  NativeByteReader reader(data);
  EXPECT_EQ(reader.read(0), Bytes{});
  EXPECT_EQ(reader.offset(), 0u);
  EXPECT_EQ(reader.read(1), Bytes{1});
  // Two bytes remain after the first read, so 3 and 4 run short, and -1 is refused for its sign.
  expectReaderValidation([&] { reader.read(3); }, 39);
  expectReaderValidation([&] { reader.readInteger(4); }, 39);
  expectReaderValidation([&] { reader.read(-1); }, 39);
  EXPECT_EQ(reader.offset(), 1u);
  expectReaderValidation([&] { reader.requireEnd(); }, 44);
  EXPECT_EQ(reader.read(2), (Bytes{2, 3}));
  reader.requireEnd();

  const Bytes nothing;
  NativeByteReader empty(nothing);
  empty.requireEnd();
  expectReaderValidation([&] { empty.read(-1); }, 39);
}

TEST(NativeByteReader, ReadBytesOutliveTheReader) {
  Bytes copy;
  {
    Bytes data{9, 8, 7};
    NativeByteReader reader(data);
    copy = reader.read(2);
    reader.read(1);
    // Overwrites the source after the read, so a result that shared its storage would no longer be
    // 9, 8.
    data.assign(3, 0);
  }
  EXPECT_EQ(copy, (Bytes{9, 8}));
}

TEST(NativeByteWriter, WritesBigEndianWidths) {
  NativeByteWriter writer;
  writer.appendInteger(0x2A, 1);
  writer.appendInteger(0x0102, 2);
  writer.appendInteger(0x01020304, 4);
  writer.appendInteger(0x0102030405060708, 8);
  writer.append(std::string_view("ab"));
  EXPECT_EQ(writer.bytes(), (Bytes{0x2A, 1, 2, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 'a', 'b'}));
}

// In every build, not only with assertions: a value cut to its width would
// write a wrong length or count into the format.
TEST(NativeByteWriter, RefusesValuesAndWidthsThatDoNotFit) {
  NativeByteWriter writer;
  // Each value is the first that no longer fits: 0xFF is the largest for one byte, 0xFFFF for two.
  EXPECT_THROW(writer.appendInteger(0x100, 1), std::length_error);
  EXPECT_THROW(writer.appendInteger(0x10000, 2), std::length_error);
  EXPECT_THROW(writer.appendInteger(0x100000000, 4), std::length_error);
  EXPECT_THROW(writer.appendInteger(1, 3), std::invalid_argument);
  EXPECT_TRUE(writer.bytes().empty());
  // Nine bytes are there, so readInteger(9) can only fail for its width, not for running short.
  const Bytes data(9, 1);
  NativeByteReader reader(data);
  EXPECT_THROW(reader.readInteger(9), std::invalid_argument);
  EXPECT_THROW(reader.readInteger(-1), std::invalid_argument);
  EXPECT_EQ(reader.remaining(), 9u);
}

}  // namespace
}  // namespace riduve
