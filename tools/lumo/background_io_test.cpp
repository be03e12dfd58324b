// The threads of export and import: the input arrives whole and in order
// however it ends against the buffers, the output gets its holes and its
// length, and a failure on the far side reaches the caller.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/fixture.h"
#include "tools/lumo/background_reader.h"
#include "tools/lumo/background_writer.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_files.h"
#include "tools/lumo/path_text.h"

namespace lumo_cli {
namespace {

using lumo_test::Bytes;
using lumo_test::Pattern;

constexpr size_t kBuffer = 64 << 10;  // one hole granule

// A disk with no files, for inputs and outputs that are none of its own.
DiskFiles NoDisk(const lumo_test::TempDir& dir) { return DiskFiles(dir / "none" / "d.hdd"); }

// Input lengths against a ring of two buffers: empty, within one buffer, on
// a buffer's end, just past it, and more than the ring holds at once.
TEST(BackgroundReader, DeliversTheWholeInputInOrderWhereverItEnds) {
  for (const size_t size :
       {size_t{0}, size_t{1}, kBuffer - 1, kBuffer, kBuffer + 1, 3 * kBuffer, 5 * kBuffer + 17}) {
    SCOPED_TRACE(size);
    lumo_test::TempDir dir;
    Bytes data = Pattern(41, 0, (size + 511) / 512);
    data.resize(size);
    lumo_test::WriteFileBytes(dir / "in.raw", data);
    RawInput in(PathToUtf8(dir / "in.raw"), NoDisk(dir), "d.hdd");
    BackgroundReader reader(in, kBuffer, 2);
    Bytes got;
    for (;;) {
      BackgroundReader::Piece piece;
      ASSERT_TRUE(reader.Next(&piece, nullptr));
      got.insert(got.end(), piece.data, piece.data + piece.size);
      reader.Done();
      if (piece.last) {
        EXPECT_LT(piece.size, kBuffer);
        break;
      }
      EXPECT_EQ(piece.size, kBuffer) << "only the last piece may be short";
    }
    EXPECT_EQ(got, data);
  }
}

// Stopping a reader that the caller no longer drains ends its thread (a
// fault here hangs the test).
TEST(BackgroundReader, StopsWhenAbandonedPartWay) {
  lumo_test::TempDir dir;
  lumo_test::WriteFileBytes(dir / "in.raw", Pattern(42, 0, 8 * kBuffer / 512));
  RawInput in(PathToUtf8(dir / "in.raw"), NoDisk(dir), "d.hdd");
  {
    BackgroundReader reader(in, kBuffer, 2);
    BackgroundReader::Piece piece;
    ASSERT_TRUE(reader.Next(&piece, nullptr));
    EXPECT_EQ(piece.size, kBuffer);
  }  // returns only once the thread, waiting for room in a full ring, saw the stop
}

// An existing, longer file: what is left is exactly the data written, zeros
// where the pieces held zeros, and no more.
TEST(BackgroundWriter, HolesAndTheLengthOverALongerFile) {
  lumo_test::TempDir dir;
  lumo_test::WriteFileBytes(dir / "out.raw", Bytes(10 * kBuffer, 0xFF));
  Bytes expected;
  {
    RawOutput out(PathToUtf8(dir / "out.raw"), NoDisk(dir), "d.hdd");
    BackgroundWriter writer(out, 2 * kBuffer, 2);
    // Data, a zero granule inside a piece, whole zero pieces, and a zero end.
    const Bytes data = Pattern(43, 0, kBuffer / 512);
    const Bytes zeros(kBuffer, 0);
    const std::vector<std::pair<const Bytes*, const Bytes*>> pieces = {
        {&data, &zeros}, {&zeros, &data}, {&zeros, &zeros}, {&data, &zeros}};
    for (const auto& [first, second] : pieces) {
      uint8_t* buffer = writer.Next(nullptr);
      ASSERT_NE(buffer, nullptr);
      std::memcpy(buffer, first->data(), kBuffer);
      std::memcpy(buffer + kBuffer, second->data(), kBuffer);
      writer.Submit(2 * kBuffer);
      expected.insert(expected.end(), first->begin(), first->end());
      expected.insert(expected.end(), second->begin(), second->end());
    }
    // Zeros no buffer holds, longer than a buffer, between data and at the
    // end.
    for (const bool atEnd : {false, true}) {
      ASSERT_NE(writer.Next(nullptr), nullptr);
      writer.SubmitZeros(3 * kBuffer + 512);
      expected.resize(expected.size() + 3 * kBuffer + 512, 0);
      if (atEnd) break;
      uint8_t* buffer = writer.Next(nullptr);
      ASSERT_NE(buffer, nullptr);
      std::memcpy(buffer, data.data(), kBuffer);
      writer.Submit(kBuffer);
      expected.insert(expected.end(), data.begin(), data.end());
    }
    writer.Finish();
    EXPECT_EQ(writer.BytesWritten(), expected.size());
    out.Finish();
  }
  EXPECT_EQ(lumo_test::ReadFileBytes(dir / "out.raw"), expected);
}

#ifndef _WIN32
// A device that takes nothing: the writer's failure reaches the caller, and
// what was written before it is counted.
TEST(BackgroundWriter, AWriteFailureReachesTheCaller) {
  lumo_test::TempDir dir;
  RawOutput out("/dev/full", NoDisk(dir), "d.hdd");
  BackgroundWriter writer(out, kBuffer, 2);
  std::string message;
  try {
    for (int i = 0; i < 100; ++i) {
      uint8_t* buffer = writer.Next(nullptr);
      ASSERT_NE(buffer, nullptr);
      std::memset(buffer, 1, kBuffer);
      writer.Submit(kBuffer);
    }
    writer.Finish();
  } catch (const Failure& failure) {
    message = failure.what();
  }
  EXPECT_EQ(message, "writing /dev/full failed: No space left on device");
  EXPECT_EQ(writer.BytesWritten(), 0u);
}
#endif

}  // namespace
}  // namespace lumo_cli
