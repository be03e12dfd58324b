/*
 * Checks the growable array with a small two-field record, then the parent lookup that searches
 * such a list. Probe exposes the protected capacity and data pointer, so growth and freeing can be
 * checked directly. Each test builds its own array, but inside a test the steps depend on the
 * count and contents left by the earlier ones.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/dyn_array.h"
#include "common/records.h"

namespace {

struct Rec {
  uint32_t a;
  uint32_t b;
};

// Exposes the capacity, which the growth rule is about.
class Probe : public CDynArray<Rec> {
 public:
  int32_t Capacity() const { return m_capacity; }
  bool HasStorage() const { return m_data != nullptr; }
};

TEST(DynArray, GrowthRuleKeepsElements) {
  Probe array;
  std::vector<int32_t> capacities;
  for (uint32_t i = 0; i < 202; ++i) {
    Rec r{i, ~i};
    ASSERT_EQ(array.Append(&r), static_cast<int32_t>(i));
    if (capacities.empty() || capacities.back() != array.Capacity()) {
      capacities.push_back(array.Capacity());
    }
  }
  // Each entry is n + max(10, n / 10) for the append that found the storage full: the 1st gives 1
  // + 10 = 11, the 111th gives 111 + 11 = 122 and the 202nd gives 202 + 20 = 222, the last one
  // this loop reaches.
  EXPECT_EQ(capacities, (std::vector<int32_t>{11, 22, 33, 44, 55, 66, 77, 88, 99, 110, 122, 135,
                                              149, 165, 182, 201, 222}));
  for (int32_t i = 0; i < array.GetCount(); ++i) {
    Rec r;
    ASSERT_EQ(array.GetAt(i, &r), i);
    EXPECT_EQ(r.a, static_cast<uint32_t>(i));
    EXPECT_EQ(r.b, ~static_cast<uint32_t>(i));
  }
}

TEST(DynArray, OutOfRangeReadsGiveZerosAndMinusOne) {
  Probe array;
  Rec r{1, 1};
  EXPECT_EQ(array.GetAt(0, &r), -1);
  EXPECT_EQ(r.a, 0u);
  Rec one{5, 6};
  array.Append(&one);
  for (int32_t index : {-1, 1, 100}) {
    r = {1, 1};
    EXPECT_EQ(array.GetAt(index, &r), -1) << index;
    EXPECT_EQ(r.a | r.b, 0u) << index;
  }
}

TEST(DynArray, FarIndexAndShrinkExposeOnlyZeros) {
  Probe array;
  Rec r{7, 8};
  EXPECT_EQ(array.SetAt(5, &r), 5);
  EXPECT_EQ(array.GetCount(), 6);
  Rec got;
  array.GetAt(3, &got);
  EXPECT_EQ(got.a | got.b, 0u);

  // Slot 5 holds {7, 8} here. Dropping to 2 must wipe the slots given up, since growing back to 6
  // stays within the capacity of 16 and brings the same memory into view.
  EXPECT_EQ(array.SetSize(2), 2);
  EXPECT_EQ(array.SetSize(6), 6);
  array.GetAt(5, &got);
  EXPECT_EQ(got.a | got.b, 0u);  // the old element is gone

  // A negative index writes nothing.
  EXPECT_EQ(array.SetAt(-1, &r), -1);
  EXPECT_EQ(array.GetCount(), 6);

  array.RemoveAll();
  EXPECT_EQ(array.GetCount(), 0);
  EXPECT_FALSE(array.HasStorage());
  EXPECT_EQ(array.Append(&r), 0);
  EXPECT_EQ(array.Capacity(), 11);
}

TEST(DynArray, StorageNeverReachesTwoGigabytes) {
  CDynArray<tag_ParallelsDiskImageInfo> array;  // 328 bytes each
  // 10,000,000 records of 328 bytes need 3,280,000,000 bytes, past 2^31 = 2,147,483,648, so the
  // call is refused and answers the old count, 0.
  EXPECT_EQ(array.SetSize(10000000), 0);
  tag_ParallelsDiskImageInfo info{};
  EXPECT_EQ(array.SetAt(10000000, &info), -1);
  EXPECT_EQ(array.GetCount(), 0);
}

TEST(FindParentGuid, FirstMatchWithoutCase) {
  CDynArray<tag_ParallelsDiskSnapshots> list;
  auto add = [&](const char* parent, const char* guid) {
    tag_ParallelsDiskSnapshots s{};
    std::strcpy(s.parentGuid, parent);
    std::strcpy(s.guid, guid);
    list.Append(&s);
  };
  add("{p1}", "{abc}");
  add("{p2}", "{ABC}");
  char out[64] = "untouched";
  EXPECT_TRUE(FindParentGuid(&list, "{AbC}", out));
  EXPECT_STREQ(out, "{p1}");
  std::strcpy(out, "untouched");
  EXPECT_FALSE(FindParentGuid(&list, "{zzz}", out));
  EXPECT_STREQ(out, "untouched");
  EXPECT_FALSE(FindParentGuid(nullptr, "{abc}", out));
  EXPECT_FALSE(FindParentGuid(&list, nullptr, out));
}

}  // namespace
