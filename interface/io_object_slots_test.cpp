/*
 * Checks the host I/O object as a host sees it, by calling through the C table of slots instead of
 * the C++ methods. Objects made directly, with no disk attached, cover the layout, the constant
 * slots and both ways of destroying. Objects made by CreateLumoIOObject cover failed opens and a
 * close whose flush fails. The error cell is one registration shared by the whole process, so
 * tests that register a cell of their own must not leave it registered after its variable is gone.
 */
#include "interface/io_object_slots.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ZarnLumo.h"
#include "platform/platform_test_helper.h"
#include "tests/error_cell_guard.h"
#include "tests/fixture.h"

namespace {

// The host's view: the table of ZarnLumo.h, reached through the object.
const LumoIOObjectSlots& Slots(IOObject* object) {
  // Works because the vtable pointer is the object's first member, where the C struct has `slots`.
  return *reinterpret_cast<LumoIOObject*>(object)->slots;
}
LumoIOObject* Host(IOObject* object) { return reinterpret_cast<LumoIOObject*>(object); }

// Passes more arguments than the slots declare; this relies on a calling convention in which the
// callee can ignore the extra ones.
typedef uint64_t (*AnyArgs)(LumoIOObject*, uint64_t, uint64_t, uint64_t, uint64_t);

TEST(IOObjectLayout, TypeAtOffsetEightAndConstantSlotsWhateverTheArguments) {
  auto* object = new IOObject_LumoFile;
  EXPECT_EQ(Host(object)->m_objectType, 6);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&object->m_objectType) -
                reinterpret_cast<const uint8_t*>(object),
            8);
  void* const* table = reinterpret_cast<void* const*>(Host(object)->slots);
  struct Constant {
    int slot;
    uint64_t value;
  } constants[] = {{3, 1},  {7, 1},      {8, 1},  {9, 1},  {15, 0}, {16, 0}, {17, 0},
                   {18, 0}, {20, ~0ULL}, {21, 0}, {22, 0}, {23, 0}, {25, 0}, {26, 0},
                   {28, 0}, {29, 1},     {30, 1}, {32, 0}, {33, 0}};
  // Two calls with very different arguments show that the answer depends on none of them.
  for (const auto& c : constants) {
    auto fn = reinterpret_cast<AnyArgs>(table[c.slot]);
    EXPECT_EQ(fn(Host(object), 0, 0, 0, 0), c.value) << "slot " << c.slot;
    EXPECT_EQ(fn(Host(object), ~0ULL, 12345, 1, 99), c.value) << "slot " << c.slot;
  }
  // These slots return nothing, so the test is only that the calls come back.
  for (int slot : {4, 10, 14, 19, 24, 27, 31}) {
    reinterpret_cast<void (*)(LumoIOObject*, uint64_t)>(table[slot])(Host(object), 7);
  }
  Slots(object).Destroy(Host(object), 1);
}

// Attach is never called, so m_disk stays null. A transfer of zero sectors still succeeds, while
// one sector or more fails.
TEST(IOObjectLayout, WithNoDiskObject) {
  auto* object = new IOObject_LumoFile;
  const LumoIOObjectSlots& s = Slots(object);
  LumoIOObject* h = Host(object);
  char buffer[512];
  IODiskInfo info;
  EXPECT_EQ(s.ReadSectors(h, 0, 0, buffer), 1u);
  EXPECT_EQ(s.ReadSectors(h, 0, 1, buffer), 0u);
  EXPECT_EQ(s.WriteSectors(h, 5, 0, buffer), 1u);
  EXPECT_EQ(s.WriteSectors(h, 5, 2, buffer), 0u);
  EXPECT_EQ(s.Open(h), 0u);
  EXPECT_EQ(s.Close(h), 0u);
  EXPECT_EQ(s.GetPath(h), nullptr);
  EXPECT_EQ(s.GetSectorSize(h), 0u);
  EXPECT_EQ(s.GetDiskInfo(h, &info), 0u);
  EXPECT_EQ(s.IsOpen(h), 0u);
  s.Destroy(h, 1);
}

TEST(IOObjectLayout, DestroyWithoutFreeLeavesTheMemoryToTheHost) {
  alignas(IOObject_LumoFile) unsigned char storage[sizeof(IOObject_LumoFile)];
  auto* object = new (storage) IOObject_LumoFile;
  // The object lives in a stack buffer, so bit 0 must be clear: the destructor runs, nothing is
  // freed, and the slot returns the address it was given.
  EXPECT_EQ(Slots(object).Destroy(Host(object), 0), static_cast<void*>(storage));
}

TEST(Exports, NothingOpensAtAnEmptyOrMissingPath) {
  lumo_test::TempDir dir;
  const lumo_test::WString missing = dir.Wide("nothing.hdd");
  int32_t first = 0;

  // Nothing opens there: null, no code, with or without a cell.
  lumo_test::ErrorCellGuard registered(&first);
  EXPECT_EQ(CreateLumoIOObject(missing.c_str(), nullptr), nullptr);
  EXPECT_EQ(first, 0);
  const lumo_test::WString empty;
  EXPECT_EQ(CreateLumoIOObject(empty.c_str(), nullptr), nullptr);
  EXPECT_EQ(first, 0);
}

#ifndef _WIN32
// The Close slot reports 1 only when the disk's changes were made durable.
TEST(IOObjectClose, AFailedFlushReportsZeroWithTheSystemsCode) {
  lumo_test::TempDir dir;
  lumo_test::ExpandingImage image;
  image.totalSectors = 2048;
  lumo_test::WriteFileBytes(dir / "lone.hds", image.Build());
  int32_t cell = 0;
  lumo_test::ErrorCellGuard registered(&cell);
  LumoIOObject* disk = CreateLumoIOObject(dir.Wide("lone.hds").c_str(), nullptr);
  ASSERT_NE(disk, nullptr);
  const lumo_test::Bytes data = lumo_test::Pattern(9, 0, 1);
  EXPECT_EQ(disk->slots->Close(disk), 1u);  // nothing written: nothing to flush
  // The disk was closed just above and the write still succeeds, so no separate Open is needed
  // first.
  ASSERT_EQ(disk->slots->WriteSectors(disk, 0, 1, data.data()), 1u);
  // Set after the write, so that the first flush to fail is the one Close makes.
  lumo_test::FailNthCall(lumo_test::kFaultFlush, 1, ERROR_IO_DEVICE);
  EXPECT_EQ(disk->slots->Close(disk), 0u);
  // Faults outlast the call they were set for and would reach later operations if left in place.
  lumo_test::ClearFaults();
  EXPECT_EQ(cell, static_cast<int32_t>(ERROR_IO_DEVICE));
  // The failed flush is reported, yet the handle is given up all the same.
  EXPECT_EQ(disk->slots->IsOpen(disk), 0u);
  disk->slots->Destroy(disk, 1);
}
#endif

}  // namespace

#include "common/error_cell.h"

namespace {

TEST(ErrorCell, OnlyTheRegisteredCellReceivesCodesAndNothingClearsThem) {
  // Two cells show that a new registration takes over from the old one, which keeps its last code.
  int32_t first = 0, second = 0;
  Lumo_SetErrorBuffer(nullptr);
  lumo::StoreError(ERR_READ_FAILED);  // no cell: stored nowhere
  EXPECT_EQ(first, 0);

  Lumo_SetErrorBuffer(&first);
  lumo::StoreError(ERR_READ_FAILED);
  EXPECT_EQ(first, ERR_READ_FAILED);

  Lumo_SetErrorBuffer(&second);
  lumo::StoreError(ERR_OPEN_FAILED);
  EXPECT_EQ(first, ERR_READ_FAILED);
  EXPECT_EQ(second, ERR_OPEN_FAILED);

  SetLastError(ERROR_DISK_FULL);
  lumo::StoreLastSystemError();
  EXPECT_EQ(second, static_cast<int32_t>(ERROR_DISK_FULL));

  // Besides being tested, this drops the pointer to a local variable before the function returns.
  Lumo_SetErrorBuffer(nullptr);
  lumo::StoreError(ERR_SECTOR_RANGE);
  EXPECT_EQ(second, static_cast<int32_t>(ERROR_DISK_FULL));
}

}  // namespace
