// What a path names before anything opens it as a disk: a bundle, an image
// of this format, an image of another format, a raw file, or something that
// is no disk at all; and what a host may do with it.
#ifndef ZARNLUMO_MANAGE_FILE_PROBE_H_
#define ZARNLUMO_MANAGE_FILE_PROBE_H_

#include <cstdint>
#include <string>

#include "ZarnLumo.h"

namespace lumo {

enum class FileKind {
  kNoPath,      // the path is empty
  kMissing,     // nothing by that name
  kUnreadable,  // there, but it cannot be read (detail says why)
  kBundle,      // a bundle folder, or its inner file or descriptor
  kFolder,      // a folder that is not a bundle
  kSpecial,     // not a regular file (a FIFO, socket or device): never opened
  kEmpty,       // a regular file of 0 bytes
  kShort,       // a regular file shorter than one 512-byte sector
  kImage,       // an expanding image of this format (either header magic)
  kForeign,     // an image of another format; `format` names it
  kPlain,       // anything else: raw sectors
};

struct FileProbe {
  FileKind kind = FileKind::kNoPath;
  // A stable name for scripts: "bundle", "parallels" (an expanding image),
  // "raw", "qcow2", "qed", "vmdk", "vdi", "vpc", "vhdx", "iso9660"; empty
  // when there is no file to name.
  std::string format;
  std::string detail;  // one line: what in the file says so
  std::string shown;   // the path as given, UTF-8, for messages
  uint64_t bytes = 0;  // a regular file's length
  // The disk size a foreign image's header gives, in bytes; 0 when the
  // probe does not read it.
  uint64_t virtualBytes = 0;
  // The file lies in a bundle (its folder holds DiskDescriptor.xml) or is
  // named like an image file (".hds", any case): a plain file there is an
  // image, not a guess.
  bool diskFile = false;
};

// Looks at `path` without changing it and without waiting: only regular
// files are opened, for reading, letting others read and write on.
FileProbe ProbeFile(const LumoPathChar* path);

// The noun a message puts the file under: "a bundle", "a folder", "a qcow2
// image", "an empty file", ...
std::string KindNoun(const FileProbe& probe);

// For a foreign image: the commands that copy its content into a new disk
// (lumo convert, which runs qemu-img, for the formats it converts; lumo
// create and lumo serve running qemu-img for the others; lumo convert --raw
// for a raw CD image), with the path quoted for a POSIX shell. Empty
// otherwise.
std::string ForeignRoute(const FileProbe& probe);

// What a host may do with the file as a disk. A raw file outside a bundle
// and not named as an image is only guessed to be a disk: it opens for
// reading alone unless the user said it is raw. A foreign image opens only
// when the user said to read it as raw.
struct DiskUse {
  bool opens = false;     // it may be opened as a disk
  bool writable = false;  // writes may go to it
  // Why it does not open or takes no writes, with what to do instead;
  // empty when it opens and takes writes.
  std::string reason;
};
DiskUse DecideDiskUse(const FileProbe& probe, bool rawAsked);

// `import DISK INPUT` checked before a byte is written: false with the
// reason in `*problem` when the operands look swapped (DISK is a guessed
// raw file and INPUT a disk of this format), or INPUT is not raw data (an
// image of this format or of another).
bool CheckImportOperands(const FileProbe& disk, const FileProbe& input, std::string* problem);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_FILE_PROBE_H_
