#include "tools/lumo/sizes.h"

#include <cctype>
#include <cstdio>
#include <limits>

#include "common/rounding.h"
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

// What follows the digits of an amount.
struct Suffix {
  enum Kind { kBytes, kSectors, kDecimalLookalike, kUnknown } kind;
  int power;  // of 1024, for kBytes and kDecimalLookalike
};

// K, M, G, T and KiB, ... are powers of 1024 in either case; B is bytes and
// s sectors; a bare number is `bare`. KB, MB, GB and TB are not taken: they
// mean powers of 1000 to some and of 1024 to others.
Suffix ReadSuffix(std::string suffix, Suffix::Kind bare) {
  for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (suffix.empty()) return {bare, 0};
  if (suffix == "B") return {Suffix::kBytes, 0};
  if (suffix == "S") return {Suffix::kSectors, 0};
  static const char* const kLetters = "KMGT";
  for (int power = 1; power <= 4; ++power) {
    const std::string letter(1, kLetters[power - 1]);
    if (suffix == letter || suffix == letter + "IB") return {Suffix::kBytes, power};
    if (suffix == letter + "B") return {Suffix::kDecimalLookalike, power};
  }
  return {Suffix::kUnknown, 0};
}

// The number of `text` into `*number` and its unit; kUnknown for text that
// is no amount (no leading digits, more than 64 bits, another suffix).
// Throws UsageError naming `what` for KB, MB, GB and TB.
Suffix ReadAmount(const std::string& text, const std::string& what, Suffix::Kind bare,
                  uint64_t* number) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (!ParseDigits(text, digits, number)) return {Suffix::kUnknown, 0};
  const Suffix unit = ReadSuffix(text.substr(digits), bare);
  if (unit.kind == Suffix::kDecimalLookalike) {
    const std::string shown = text.substr(0, digits) + "KMGT"[unit.power - 1];
    throw UsageError(what + " " + text + " is ambiguous: write " + shown + " or " + shown +
                     "iB (lumo's sizes are powers of 1024)");
  }
  return unit;
}

// `number` bytes of 1024^`power`; throws UsageError when that passes 64 bits.
uint64_t Bytes(uint64_t number, int power, const std::string& text, const std::string& what) {
  const uint64_t unit = uint64_t{1} << (10 * power);
  if (number > kMax / unit) throw UsageError(what + " is too large: \"" + text + "\"");
  return number * unit;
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
  uint64_t number = 0;
  const Suffix unit = ReadAmount(text, what, Suffix::kSectors, &number);
  if (unit.kind == Suffix::kUnknown) {
    throw UsageError(what +
                     " must be a whole number of at most 20 digits (sectors), or a size "
                     "with B, K, M, G or T, not \"" +
                     text + "\"");
  }
  if (unit.kind == Suffix::kSectors) return number;
  const uint64_t bytes = Bytes(number, unit.power, text, what);
  if (bytes % sectorSize != 0) {
    throw UsageError(what + " " + text + " is not a whole number of " + std::to_string(sectorSize) +
                     "-byte sectors");
  }
  return bytes / sectorSize;
}

uint64_t ParseSizeInSectors(const std::string& text, const std::string& what, uint32_t sectorSize) {
  uint64_t number = 0;
  const Suffix unit = ReadAmount(text, what, Suffix::kBytes, &number);
  if (unit.kind == Suffix::kUnknown) {
    throw UsageError(what + " is not a size: \"" + text +
                     "\" (give bytes, or a number with K, M, G, T, or s for sectors)");
  }
  if (unit.kind == Suffix::kSectors) return number;
  return lumo::DivRoundUp(Bytes(number, unit.power, text, what), uint64_t{sectorSize});
}

std::string Counted(uint64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string SectorCount(uint64_t count) { return Counted(count, "sector"); }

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
