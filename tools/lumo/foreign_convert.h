// Conversions between a disk and the image formats qemu-img reads and
// writes: qemu-img does the copying, and lumo's NBD server on a private
// unix socket is its bridge to the disk. Linux only (nbdkit); elsewhere the
// bridge throws Failure.
#ifndef ZARNLUMO_TOOLS_LUMO_FOREIGN_CONVERT_H_
#define ZARNLUMO_TOOLS_LUMO_FOREIGN_CONVERT_H_

#include <string>
#include <vector>

#include "tools/lumo/chain_levels.h"
#include "tools/lumo/qemu_img.h"
#include "tools/lumo/system.h"

namespace lumo_cli {

// Writes `source`, read as `format`, into the new disk whose inner file is
// `inner` (made, reading as zeros, closed), which the bridge serves: holes
// and zeros of the source are not written. False with the reason in
// `*problem` ("stopped" after a stop request).
bool FillFromForeign(const QemuImg& qemu, const fs::path& source, const std::string& format,
                     const fs::path& inner, bool progress, std::string* problem);

struct ForeignExport {
  fs::path disk;         // what the bridge opens: a disk's file, or a snapshot's image
  fs::path destination;  // a new file
  std::string format;
  bool progress = false;
  // With a backing file (a qcow2 file in the destination's folder, by
  // name): only the blocks of `ownImages` are written, the rest is left to
  // the backing file, which must hold the parent's content.
  std::string backing;
  std::vector<fs::path> ownImages;
};

// Writes the disk as it reads into `destination`, then makes it durable.
// Throws Failure; a destination begun is removed, and the message says so.
void ExportToForeign(const QemuImg& qemu, const ForeignExport& request);

// The snapshots from the base up to `top` (oldest first), by parent links;
// throws Failure when the chain is broken.
std::vector<ChainLevel> ChainUpTo(const std::vector<ChainLevel>& levels, const std::string& top);

// The qcow2 file of each level but the top one, beside the top's
// `destination`: NAME.GUID.qcow2 for NAME.qcow2, GUID without braces.
fs::path LevelFileName(const fs::path& destination, const std::string& guid);

// Writes `chain` (oldest first) as a qcow2 backing chain: the top level to
// `destination`, each one below to LevelFileName, each file holding its
// level's change against its parent and naming the parent's file as its
// backing file (relative, so that the chain moves as one). Throws Failure;
// every file begun is then removed, and the message says so. Returns the
// files, oldest first.
std::vector<fs::path> ExportChainToQcow2(const QemuImg& qemu, const std::vector<ChainLevel>& chain,
                                         const fs::path& destination, bool progress);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_FOREIGN_CONVERT_H_
