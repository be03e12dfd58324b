#include "common/file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "tests/fixture.h"

namespace {

using lumo::Creation;
using lumo::OpenForShare;
using lumo::ScopedHandle;
using lumo::SharePolicy;

constexpr SharePolicy kFilePolicies[] = {SharePolicy::kExclusiveWriter, SharePolicy::kSharedReader,
                                         SharePolicy::kReaderBesideWriter, SharePolicy::kExclusive};
const char* const kNames[] = {"exclusive writer", "shared reader", "reader beside writer",
                              "exclusive"};

void WriteFileText(const lumo_test::TempDir& dir, const std::string& name,
                   const std::string& text) {
  std::ofstream(dir / name, std::ios::binary) << text;
}

// Whether a second handle is let in beside a first, for every pair of
// policies: row the holder, column the newcomer.
TEST(OpenForShare, AdmitsWhatTheHoldersShare) {
  const bool admitted[4][4] = {
      // writer reader beside exclusive
      {false, false, true, false},   // held by an exclusive writer
      {false, true, true, false},    // held by a shared reader
      {true, true, true, false},     // held by a reader beside writers
      {false, false, false, false},  // held exclusively
  };
  lumo_test::TempDir dir;
  WriteFileText(dir, "disk.hds", "data");
  const auto path = dir.Wide("disk.hds");
  for (int held = 0; held < 4; ++held) {
    ScopedHandle holder(OpenForShare(path.c_str(), kFilePolicies[held]));
    ASSERT_TRUE(holder.valid()) << kNames[held];
    for (int next = 0; next < 4; ++next) {
      SCOPED_TRACE(std::string(kNames[held]) + " holds, " + kNames[next] + " opens");
      ScopedHandle second(OpenForShare(path.c_str(), kFilePolicies[next]));
      EXPECT_EQ(second.valid(), admitted[held][next]);
      if (!second.valid()) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      }
    }
  }
}

// A handle does what its policy names and nothing more.
TEST(OpenForShare, GivesTheAccessItsPolicyNames) {
  struct Case {
    SharePolicy policy;
    bool reads;
    bool writes;
  } cases[] = {
      {SharePolicy::kExclusiveWriter, true, true},
      {SharePolicy::kSharedReader, true, false},
      {SharePolicy::kReaderBesideWriter, true, false},
      {SharePolicy::kExclusive, false, true},
  };
  lumo_test::TempDir dir;
  WriteFileText(dir, "disk.hds", "data");
  const auto path = dir.Wide("disk.hds");
  for (const Case& c : cases) {
    SCOPED_TRACE(kNames[&c - cases]);
    ScopedHandle file(OpenForShare(path.c_str(), c.policy));
    ASSERT_TRUE(file.valid());
    char byte = 0;
    EXPECT_EQ(lumo::ReadAt(file.get(), 0, &byte, 1), c.reads);
    EXPECT_EQ(lumo::WriteAt(file.get(), 0, "D", 1), c.writes);
  }
}

TEST(OpenForShare, CreatesAsAsked) {
  lumo_test::TempDir dir;
  WriteFileText(dir, "old.hds", "data");
  const auto old = dir.Wide("old.hds");
  const auto fresh = dir.Wide("new.hds");

  EXPECT_FALSE(ScopedHandle(OpenForShare(fresh.c_str(), SharePolicy::kSharedReader)).valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(
      ScopedHandle(OpenForShare(old.c_str(), SharePolicy::kExclusive, Creation::kCreateNew))
          .valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_TRUE(
      ScopedHandle(OpenForShare(fresh.c_str(), SharePolicy::kExclusive, Creation::kCreateNew))
          .valid());
  EXPECT_TRUE(std::filesystem::exists(dir / "new.hds"));
  // Replacing empties the old file.
  EXPECT_TRUE(
      ScopedHandle(OpenForShare(old.c_str(), SharePolicy::kExclusive, Creation::kCreateAlways))
          .valid());
  EXPECT_EQ(std::filesystem::file_size(dir / "old.hds"), 0u);
}

// A folder opens only under a folder policy, and shares with files in it.
TEST(OpenForShare, FoldersOpenUnderTheirOwnPolicies) {
  lumo_test::TempDir dir;
  const auto folder = lumo_test::ToWide(dir.path());
  ScopedHandle lookup(OpenForShare(folder.c_str(), SharePolicy::kFolderLookup));
  EXPECT_TRUE(lookup.valid());
  ScopedHandle flush(OpenForShare(folder.c_str(), SharePolicy::kFolderFlush));
  ASSERT_TRUE(flush.valid());
  EXPECT_TRUE(FlushFileBuffers(flush.get()));
  EXPECT_FALSE(ScopedHandle(OpenForShare(folder.c_str(), SharePolicy::kSharedReader)).valid());
}

}  // namespace

namespace {

// A punched range reads as zeros and the file keeps its size; the layer
// here also proves that the space went. Where the system refuses (Wine has
// no zero-data control), the refusal changes nothing.
TEST(PunchHole, ZeroesTheRangeAndKeepsTheSize) {
  lumo_test::TempDir dir;
  constexpr uint32_t kMiB = 1u << 20;
  lumo_test::WriteFileBytes(dir / "f", lumo_test::Bytes(3 * kMiB, 0x77));
  bool punched = false;
  {
    ScopedHandle file(
        OpenForShare(lumo_test::ToWide(dir / "f").c_str(), SharePolicy::kExclusiveWriter));
    ASSERT_TRUE(file.valid());
    punched = lumo::PunchHole(file.get(), kMiB, kMiB);
    if (!punched) {
      EXPECT_NE(GetLastError(), 0u);
    }
    EXPECT_TRUE(lumo::HoldsData(file.get(), 0, kMiB));
    EXPECT_TRUE(lumo::HoldsData(file.get(), kMiB - 512, 1024));
#ifndef _WIN32
    ASSERT_TRUE(punched);
    EXPECT_FALSE(lumo::HoldsData(file.get(), kMiB, kMiB));
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(lumo::DataRanges(file.get(), 0, 3 * kMiB), (Ranges{{0, kMiB}, {2 * kMiB, 3 * kMiB}}));
    // Cut to what was asked, and nothing past the file's end.
    EXPECT_EQ(lumo::DataRanges(file.get(), 512, 4 * kMiB),
              (Ranges{{512, kMiB}, {2 * kMiB, 3 * kMiB}}));
    EXPECT_EQ(lumo::DataRanges(file.get(), kMiB, kMiB), Ranges{});
#endif
  }
  lumo_test::Bytes expected(3 * kMiB, 0x77);
  if (punched) std::fill(expected.begin() + kMiB, expected.begin() + 2 * kMiB, 0);
  EXPECT_TRUE(lumo_test::ReadFileBytes(dir / "f") == expected);
}

}  // namespace
