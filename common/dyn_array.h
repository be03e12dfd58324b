// Growable arrays of plain records, copied in and out by value.
#ifndef ZARNLUMO_COMMON_DYN_ARRAY_H_
#define ZARNLUMO_COMMON_DYN_ARRAY_H_

#include <cstdint>

// Does all the work on raw bytes; learns the element size through a virtual
// call. Invariant: 0 <= m_count <= m_capacity, and every slot from m_count
// to m_capacity holds only zero bytes.
class CBaseArray {
 public:
  CBaseArray() = default;
  CBaseArray(const CBaseArray&) = delete;
  CBaseArray& operator=(const CBaseArray&) = delete;
  virtual ~CBaseArray();
  virtual int32_t GetElementSize() const;

  int32_t GetCount() const { return m_count; }

  // Brings the array to `n` elements (growing the storage to n + max(10,
  // n / 10) slots when n exceeds the capacity; zero-filling dropped slots).
  // Returns the count afterwards: n, or the old count when n is negative or
  // the storage would reach 2^31 bytes.
  int32_t SetSize(int32_t n);

  // Copies one element into slot `index`, growing the array when needed.
  // Returns index, or -1 (writing nothing) for a negative index or when the
  // array could not reach index + 1 elements.
  int32_t SetAt(int32_t index, const void* element);

  // Copies element `index` out. Returns index, or -1 with `buffer` filled
  // with zero bytes when there is no such element.
  int32_t GetAt(int32_t index, void* buffer) const;

  // Frees the storage; the array is empty.
  void RemoveAll();

  // Releases the slots beyond the count, so that a list filled once and then
  // kept costs only what it holds.
  void Shrink();

 protected:
  // Exchanges the elements of two arrays of the same element size.
  void Swap(CBaseArray& other);

  uint8_t* m_data = nullptr;
  int32_t m_capacity = 0;
  int32_t m_count = 0;
};

template <typename T>
class CDynArray : public CBaseArray {
 public:
  // Elements are plain records: no destructor runs for them.
  ~CDynArray() override = default;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): a list of pointers holds the pointers
  int32_t GetElementSize() const override { return static_cast<int32_t>(sizeof(T)); }

  int32_t SetAt(int32_t index, const T* element) { return CBaseArray::SetAt(index, element); }
  int32_t GetAt(int32_t index, T* buffer) const { return CBaseArray::GetAt(index, buffer); }
  int32_t Append(const T* element) { return SetAt(GetCount(), element); }
  // How records, and what they own, pass from one list to another.
  void Swap(CDynArray& other) { CBaseArray::Swap(other); }
};

#endif  // ZARNLUMO_COMMON_DYN_ARRAY_H_
