/*
 * Runs qemu-img and the table check over a bundle's images and joins what they find into one text,
 * so that a test can simply expect an empty string.
 */
#include "manage/image_check_test_support.h"

#include <cstring>
#include <system_error>

#include "tests/host_disk.h"

namespace lumo_test {

std::string CheckProblems(const MirroredBundle& bundle, const MirroredBundle* checked) {
  std::string problems;
  for (const fs::path& image : bundle.Images()) {
    const Bytes head = ReadFileBytes(image);
    // Files without this magic, plain images among them, are skipped; the size test keeps the
    // comparison inside a short file.
    if (head.size() < 16 || std::memcmp(head.data(), "WithoutFreeSpace", 16) != 0) continue;
    std::error_code error;
    const fs::path before = checked != nullptr ? checked->Bundle() / image.filename() : fs::path();
    // An image with no namesake in the other bundle is still examined.
    if (checked != nullptr && fs::exists(before, error) && ReadFileBytes(before) == head) continue;
    std::string report;
    const int status = QemuImgCheck(image, &report);
    // 3: leaked clusters only, which a crash may leave behind.
    if (status != 0 && status != 3) {
      problems += image.filename().string() + ": status " + std::to_string(status) + ": " + report;
    }
    const std::string table = TableProblems(image);
    if (!table.empty()) problems += image.filename().string() + ": " + table;
  }
  return problems;
}

}  // namespace lumo_test
