#include <gtest/gtest.h>

#include <string>

#include "image/image_format.h"
#include "image/image_test_support.h"
#include "image/lumo_file_base.h"
#include "tests/fixture.h"

namespace lumo_test {
namespace {

using ExpandingRead = ImageTest;

// Block 0 unallocated, block 1 allocated; a read across the boundary.
TEST_F(ExpandingRead, AcrossUnallocatedAndAllocatedBlocks) {
  for (const bool empty : {false, true}) {
    TempDir dir;
    ExpandingImage spec;
    spec.totalSectors = 4 * 2048;
    spec.flags = empty ? lumo::HEADER_FLAG_EMPTY : 0;
    spec.blocks = {{1, Pattern(7, 2048, 2048)}};
    WriteFileBytes(dir / "e.hds", spec.Build());
    auto image = MakeImage(dir.Wide("e.hds"), spec.totalSectors);
    Bytes got(16 * 512, 0xEE);
    EXPECT_EQ(image->ReadBlocks(2040, got.data(), 16), 16u);
    Bytes expected = Zeros(8);
    if (empty) {
      expected = Zeros(16);
    } else {
      const Bytes tail = Pattern(7, 2048, 8);
      expected.insert(expected.end(), tail.begin(), tail.end());
    }
    EXPECT_EQ(got, expected) << "empty flag " << empty;
    EXPECT_EQ(cell_, 0);
  }
}

}  // namespace
}  // namespace lumo_test
