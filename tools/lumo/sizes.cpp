#include "tools/lumo/sizes.h"

#include <cctype>
#include <cstdio>
#include <limits>

#include "tools/lumo/command.h"

namespace lumo_cli {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

bool ParseDigits(const std::string& text, size_t end, uint64_t* value) {
  if (end == 0) return false;
  uint64_t result = 0;
  for (size_t i = 0; i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (result > (kMax - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// Returns the power of 1024 that the suffix names, or -1.
int SuffixPower(std::string suffix) {
  for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kLetters = "KMGT";
  for (int power = 1; power <= 4; ++power) {
    const std::string letter(1, kLetters[power - 1]);
    if (suffix == letter || suffix == letter + "B" || suffix == letter + "IB") return power;
  }
  return -1;
}

}  // namespace

uint64_t ParseUnsigned(const std::string& text, const std::string& what) {
  uint64_t value = 0;
  if (!ParseDigits(text, text.size(), &value)) {
    throw UsageError(what + " must be a whole number of at most 20 digits, not \"" + text + "\"");
  }
  return value;
}

uint64_t ParseSectorAmount(const std::string& text, const std::string& what, uint32_t sectorSize) {
  uint64_t value = 0;
  if (ParseDigits(text, text.size(), &value)) return value;
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  const int power = digits == text.size() ? -1 : SuffixPower(text.substr(digits));
  uint64_t number = 0;
  if (power < 0 || !ParseDigits(text, digits, &number)) {
    throw UsageError(what + " must be a whole number of at most 20 digits, or a size with K, M, "
                     "G or T, not \"" + text + "\"");
  }
  const uint64_t unit = uint64_t{1} << (10 * power);
  if (number > kMax / unit) throw UsageError(what + " is too large: \"" + text + "\"");
  if (number * unit % sectorSize != 0) {
    throw UsageError(what + " " + text + " is not a whole number of " + std::to_string(sectorSize) +
                     "-byte sectors");
  }
  return number * unit / sectorSize;
}

uint64_t ParseSizeInSectors(const std::string& text, const std::string& what,
                            uint32_t sectorSize) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
    ++digits;
  }
  const std::string suffix = text.substr(digits);
  uint64_t number = 0;
  const bool numberOk = ParseDigits(text, digits, &number);
  const int power = suffix.empty() ? 0 : SuffixPower(suffix);
  if (!numberOk || power < 0) {
    throw UsageError(what + " is not a size: \"" + text +
                     "\" (give sectors, or a number with K, M, G or T)");
  }
  if (power == 0) return number;
  const uint64_t unit = uint64_t{1} << (10 * power);
  if (number > kMax / unit) throw UsageError(what + " is too large: \"" + text + "\"");
  const uint64_t bytes = number * unit;
  return bytes / sectorSize + (bytes % sectorSize != 0 ? 1 : 0);
}

std::string SectorCount(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " sector" : " sectors");
}

std::string FormatBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  const char* format = value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s";
  std::snprintf(text, sizeof text, format, value, kUnits[unit]);
  return text;
}

}  // namespace lumo_cli
