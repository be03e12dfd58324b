// qemu-img as the engine of conversions between a disk and the image formats
// of other programs: found on PATH, its version checked, run as a child.
#ifndef ZARNLUMO_TOOLS_LUMO_QEMU_IMG_H_
#define ZARNLUMO_TOOLS_LUMO_QEMU_IMG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/lumo/child_process.h"
#include "tools/lumo/system.h"

namespace lumo_cli {

// The formats lumo converts to and from through qemu-img.
bool IsQemuFormat(const std::string& format);
// "qcow2, vmdk, vdi, vhdx, vpc, raw", for messages.
const char* QemuFormatList();

class QemuImg {
 public:
  // Throws Failure, saying what to install, when qemu-img is not on PATH or
  // is older than these conversions need (5.0: convert --target-is-zero).
  static QemuImg Find();

  // The disk size that `file`, read as `format`, gives; throws Failure with
  // qemu-img's reason when it cannot read it.
  uint64_t VirtualSize(const fs::path& file, const std::string& format) const;
  // Runs qemu-img with `args`; its output (progress, errors) goes to
  // standard error.
  // `meanwhile` as RunChild takes it.
  ChildResult Run(const std::vector<std::string>& args,
                  const std::function<void()>& meanwhile = {}) const;

 private:
  explicit QemuImg(fs::path program) : program_(std::move(program)) {}
  fs::path program_;
};

// qemu-img's "version X.Y.Z" as X * 1000 + Y; 0 when the text has none.
int QemuImgVersion(const std::string& versionText);

// The number after "virtual-size" in qemu-img info's JSON; false when none.
bool ParseVirtualSize(const std::string& json, uint64_t* bytes);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_QEMU_IMG_H_
