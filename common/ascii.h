// ASCII case folding: GUID texts, element names, Type texts and extensions
// compare without regard to the case of ASCII letters only, whatever the
// locale.
#ifndef ZARNLUMO_COMMON_ASCII_H_
#define ZARNLUMO_COMMON_ASCII_H_

#include <string>
#include <string_view>

namespace lumo {

// The lower-case form of an ASCII capital; any other unit unchanged.
template <typename Unit>
constexpr Unit LowerAscii(Unit c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Unit>(c - 'A' + 'a') : c;
}

// Whether two NUL-terminated texts are equal without regard to ASCII case.
template <typename Unit>
bool EqualNoCase(const Unit* a, const Unit* b) {
  size_t i = 0;
  for (; a[i] != 0 && LowerAscii(a[i]) == LowerAscii(b[i]); ++i) {
  }
  return LowerAscii(a[i]) == LowerAscii(b[i]);
}

// `text` folded to lower case: a key under which texts equal without regard
// to case meet.
inline std::string FoldedKey(std::string_view text) {
  std::string key(text);
  for (char& c : key) c = LowerAscii(c);
  return key;
}

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_ASCII_H_
