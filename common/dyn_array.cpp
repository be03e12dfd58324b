/*
 * Keeps fixed-size elements as raw bytes in one buffer, copying them with memcpy, so no element
 * constructor or destructor runs. Counts and capacity are in elements, and GetElementSize turns
 * them into bytes. Slots past the count stay zero, so growing exposes zeroed elements.
 */
#include "common/dyn_array.h"

#include <cstring>
#include <utility>

CBaseArray::~CBaseArray() { delete[] m_data; }

int32_t CBaseArray::GetElementSize() const { return 0; }

// Returns the count now in force: a refused size, negative or above INT32_MAX bytes, gives back
// the old one, which is how SetAt notices failure.
int32_t CBaseArray::SetSize(int32_t n) {
  if (n == m_count) return n;
  if (n < 0) return m_count;
  const int64_t size = GetElementSize();
  if (n > m_capacity) {
    // Spare room is a tenth, at least 10: 5 elements reserve 15, 200 reserve 220.
    int32_t grow = n / 10;
    if (grow < 10) grow = 10;
    const int64_t capacity = static_cast<int64_t>(n) + grow;
    const int64_t bytes = capacity * size;
    if (bytes > INT32_MAX) return m_count;
    uint8_t* data = new uint8_t[bytes > 0 ? static_cast<size_t>(bytes) : 1];
    size_t kept = 0;
    if (m_data != nullptr) {
      kept = static_cast<size_t>(m_count * size);
      std::memcpy(data, m_data, kept);
      delete[] m_data;
    }
    std::memset(data + kept, 0, static_cast<size_t>(bytes) - kept);
    m_data = data;
    m_capacity = static_cast<int32_t>(capacity);
  } else if (n < m_count) {
    // Otherwise growing again within the capacity would bring the dropped elements back.
    std::memset(m_data + n * size, 0, static_cast<size_t>((m_count - n) * size));
  }
  m_count = n;
  return n;
}

int32_t CBaseArray::SetAt(int32_t index, const void* element) {
  // INT32_MAX is refused because index + 1 would overflow.
  if (index < 0 || index == INT32_MAX) return -1;
  if (index >= m_count && SetSize(index + 1) != index + 1) return -1;
  const int32_t size = GetElementSize();
  std::memcpy(m_data + static_cast<int64_t>(index) * size, element, static_cast<size_t>(size));
  return index;
}

int32_t CBaseArray::GetAt(int32_t index, void* buffer) const {
  const int32_t size = GetElementSize();
  if (m_data != nullptr && m_count != 0 && index >= 0 && index < m_count) {
    std::memcpy(buffer, m_data + static_cast<int64_t>(index) * size, static_cast<size_t>(size));
    return index;
  }
  // A bad index still fills the caller's buffer, with zeros.
  std::memset(buffer, 0, static_cast<size_t>(size));
  return -1;
}

void CBaseArray::RemoveAll() {
  delete[] m_data;
  m_data = nullptr;
  m_capacity = 0;
  m_count = 0;
}

void CBaseArray::Shrink() {
  if (m_count == m_capacity) return;
  if (m_count == 0) {
    RemoveAll();
    return;
  }
  const size_t bytes = static_cast<size_t>(m_count) * static_cast<size_t>(GetElementSize());
  uint8_t* data = new uint8_t[bytes];
  std::memcpy(data, m_data, bytes);
  delete[] m_data;
  m_data = data;
  m_capacity = m_count;
}

void CBaseArray::Swap(CBaseArray& other) {
  std::swap(m_data, other.m_data);
  std::swap(m_capacity, other.m_capacity);
  std::swap(m_count, other.m_count);
}
