/*
 * Finds out what a path names and what may be done with it. ProbeFile looks at the attributes,
 * sends folders and regular files down separate paths, and fills one FileProbe from neighbouring
 * names, magic bytes and file size. The functions after it work from that FileProbe alone and
 * touch no file: they name the kind, build shell commands that copy a foreign image, decide
 * whether a disk opens and takes writes, and check the operands of an import. No state is kept
 * between calls, so an answer holds only for the moment of the probe.
 */
#include "manage/file_probe.h"

#include <algorithm>
#include <cstring>

#include "common/file_io.h"
#include "common/little_endian.h"
#include "common/path.h"
#include "common/piece_names.h"
#include "common/rounding.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "image/image_format.h"
#include "manage/system_error_text.h"

namespace lumo {
namespace {

using WString = std::basic_string<WCHAR>;

// The unit for raw disks here: a smaller file is reported as short, and sizes counted in sectors
// are turned into bytes with it.
constexpr uint64_t kSectorBytes = 512;
// Enough of the start of a file for every magic looked for there.
constexpr uint32_t kHeadBytes = 4096;

// Foreign magics, each at the offset its format puts it.
constexpr char kQcow2Magic[] = "QFI\xfb";                    // at 0
constexpr char kQedMagic[] = "QED";                          // "QED\0" at 0
constexpr char kVmdkSparseMagic[] = "KDMV";                  // at 0
constexpr char kVmdkDescriptor[] = "# Disk DescriptorFile";  // at 0
constexpr uint32_t kVdiSignature = 0xbeda107f;               // little-endian at 64
constexpr size_t kVdiSignatureOffset = 64;
constexpr char kVhdCookie[] = "conectix";      // the footer: last 512 (or 511) bytes; a copy at 0
constexpr char kVhdxSignature[] = "vhdxfile";  // at 0
constexpr char kIsoIdentifier[] = "CD001";     // at 32769: sector 16 of 2048 bytes, after its type
constexpr uint64_t kIsoIdentifierOffset = 16 * 2048 + 1;
constexpr char kGptSignature[] = "EFI PART";  // at 512

// Where the disk size lies in each header.
constexpr size_t kQcow2SizeOffset = 24;       // big-endian bytes
constexpr size_t kQedSizeOffset = 48;         // little-endian bytes
// Unlike the other sizes this one counts sectors, so it is multiplied by 512 before it is stored
// as virtualBytes.
constexpr size_t kVmdkCapacityOffset = 12;    // little-endian sectors
constexpr size_t kVhdCurrentSizeOffset = 48;  // big-endian bytes, in the footer
constexpr size_t kVdiDiskSizeOffset = 368;    // little-endian bytes

// Takes the most significant byte first: bytes 00 00 00 00 00 00 01 00 give 256. It reads 8 bytes
// unchecked, so callers test the length beforehand.
uint64_t LoadBe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// `have` counts the bytes that came from the file, not the size of the buffer. A 3-byte file "QED"
// therefore does not match the 4-byte magic, although the zero padding behind it would complete
// it.
bool HasAt(const uint8_t* bytes, size_t have, size_t offset, const void* magic, size_t length) {
  return offset + length <= have && std::memcmp(bytes + offset, magic, length) == 0;
}

// Stops at one character, so a path made only of separators keeps one and still names the root.
WString WithoutTrailingSeparators(const WCHAR* path) {
  WString text(path);
  while (text.size() > 1 && text.back() == kPathSeparator) text.pop_back();
  return text;
}

// An empty folder also gains a separator and would then name something in the root, so
// ProbeRegularFile tests for an empty folder before it joins the descriptor's name.
WString Join(const WString& folder, const WCHAR* name) {
  WString joined = folder;
  if (joined.empty() || joined.back() != kPathSeparator) joined += kPathSeparator;
  return joined + name;
}

// A path that is missing or whose attributes cannot be read counts as no regular file; the cause
// is not passed on.
bool IsRegularFile(const WString& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The length test comes first because the pointer to the tail would otherwise start before the
// text.
bool EndsWithNoCase(const WString& text, const WCHAR* suffix) {
  const size_t n = WideLength(suffix);
  return text.size() >= n && WideEqualNoCase(text.c_str() + text.size() - n, suffix);
}

// One match settles the question, so the search is closed at once. `entry` is not examined, which
// means that what kind of thing matched plays no part.
bool AnyMatch(const WString& pattern) {
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

// Whether the folder holds any file "*.hds".
bool HoldsImageFiles(const WString& folder) { return AnyMatch(Join(folder, LUMO_TEXT("*.hds"))); }

// Whether `name` in `folder` is the inner file of a bundle without its
// descriptor: first pieces "<name>.0.*.hds" lie beside it. A file that
// merely shares its folder's name is no disk.
bool HasFirstPieces(const WString& folder, const WCHAR* name) {
  WCHAR pattern[MAX_PATH];
  // A name for which no pattern can be formed counts as having no pieces.
  return FormatFirstPiecePattern(pattern, MAX_PATH, name) && AnyMatch(Join(folder, pattern));
}

// The descriptor is looked for first and is enough by itself. Without it, a folder is a bundle
// only if it holds both a file of its own name and first pieces for that name. `probe` comes in by
// value with `shown` already set and goes back completed.
FileProbe ProbeFolder(const WString& path, FileProbe probe) {
  if (IsRegularFile(Join(path, kDescriptorFileName))) {
    probe.kind = FileKind::kBundle;
    probe.format = "bundle";
    probe.detail = "a bundle folder with DiskDescriptor.xml";
    return probe;
  }
  const WCHAR* name = LastComponent(path.c_str());
  // For a folder "a.hdd" this asks for a regular file "a.hdd" inside it and for a match of
  // "a.hdd.0.*.hds" beside that file.
  if (IsRegularFile(Join(path, name)) && HasFirstPieces(path, name)) {
    probe.kind = FileKind::kBundle;
    probe.format = "bundle";
    probe.detail =
        "a bundle folder without DiskDescriptor.xml: its image files' names say "
        "what it holds";
    return probe;
  }
  probe.kind = FileKind::kFolder;
  probe.detail = HoldsImageFiles(path)
                     ? "a folder with image files but no DiskDescriptor.xml and no inner file"
                     : "a folder that holds no DiskDescriptor.xml";
  return probe;
}

// A virtualBytes of 0 means the size is not known; ForeignRoute then prints a placeholder for it.
void SetForeign(FileProbe* probe, const char* format, std::string detail, uint64_t virtualBytes) {
  probe->kind = FileKind::kForeign;
  probe->format = format;
  probe->detail = std::move(detail);
  probe->virtualBytes = virtualBytes;
}

// Reads header fields without a length check. The caller's buffer is larger than the file's head
// when the file is short, and is zero-filled, so fields beyond the end of the file show as 0.
std::string ExpandingDetail(const uint8_t* header) {
  // With the magic tested below, a stored 0x0000000100002000 counts as 0x2000, which is 8192
  // sectors.
  uint64_t sectors = LoadLe64(header + kOffTotalSectors);
  // The high half means nothing with this magic; opening clears it.
  if (std::memcmp(header, kMagicWithoutFreeSpace, kMagicSize) == 0) sectors &= 0xFFFFFFFFu;
  return "an expanding image of " + std::to_string(sectors) + " sectors, blocks of " +
         std::to_string(LoadLe32(header + kOffSectorsPerBlock)) + " sectors";
}

// The magics at the start of the file; false when none is there.
bool ClassifyHead(const uint8_t* head, size_t have, FileProbe* probe) {
  // The program's own format is tested before the foreign ones. Every test here checks `have`
  // first, so a short file falls through instead of matching on padding.
  if (have >= kMagicSize && IsImageHeader(head)) {
    probe->kind = FileKind::kImage;
    probe->format = "parallels";
    probe->detail = ExpandingDetail(head);
    return true;
  }
  if (HasAt(head, have, 0, kQcow2Magic, 4)) {
    const uint64_t size = have >= kQcow2SizeOffset + 8 ? LoadBe64(head + kQcow2SizeOffset) : 0;
    // The first 8 bytes, read as one big-endian number, hold the magic in the upper half and the
    // version in the lower: 51 46 49 FB 00 00 00 03 gives 3.
    const uint32_t version = have >= 8 ? static_cast<uint32_t>(LoadBe64(head) & 0xFFFFFFFFu) : 0;
    SetForeign(probe, "qcow2", "qcow2 magic \"QFI\\xfb\", version " + std::to_string(version),
               size);
    return true;
  }
  if (HasAt(head, have, 0, kQedMagic, 4)) {  // the terminator is the fourth byte
    SetForeign(probe, "qed", "QED magic \"QED\\0\"",
               have >= kQedSizeOffset + 8 ? LoadLe64(head + kQedSizeOffset) : 0);
    return true;
  }
  if (HasAt(head, have, 0, kVmdkSparseMagic, 4)) {
    const uint64_t sectors =
        have >= kVmdkCapacityOffset + 8 ? LoadLe64(head + kVmdkCapacityOffset) : 0;
    // A capacity of 2097152 sectors becomes 1073741824 bytes.
    SetForeign(probe, "vmdk", "vmdk sparse extent (magic \"KDMV\")", sectors * kSectorBytes);
    return true;
  }
  if (HasAt(head, have, 0, kVmdkDescriptor, sizeof kVmdkDescriptor - 1)) {
    // The size stays 0 because the text is not parsed; the command suggested for vmdk does not
    // need it.
    SetForeign(probe, "vmdk", "vmdk text descriptor (\"# Disk DescriptorFile\")", 0);
    return true;
  }
  if (HasAt(head, have, 0, kVhdxSignature, 8)) {
    SetForeign(probe, "vhdx", "vhdx signature \"vhdxfile\"", 0);
    return true;
  }
  // The copy at the start has the footer's layout, so the size offset counts from byte 0 here.
  // Files without that copy are left to ClassifyBody, which looks at the end.
  if (HasAt(head, have, 0, kVhdCookie, 8)) {
    SetForeign(probe, "vpc", "vhd with a footer copy at the start (dynamic or differencing)",
               have >= kVhdCurrentSizeOffset + 8 ? LoadBe64(head + kVhdCurrentSizeOffset) : 0);
    return true;
  }
  if (have >= kVdiSignatureOffset + 4 && LoadLe32(head + kVdiSignatureOffset) == kVdiSignature) {
    SetForeign(probe, "vdi", "vdi signature 0xbeda107f at byte 64",
               have >= kVdiDiskSizeOffset + 8 ? LoadLe64(head + kVdiDiskSizeOffset) : 0);
    return true;
  }
  return false;
}

// The magics further in: a vhd footer at the end, an ISO 9660 volume
// descriptor. False when none is there or reading failed.
bool ClassifyBody(HANDLE file, uint64_t bytes, FileProbe* probe) {
  // Smaller files are skipped, since the offset of the last 512 bytes would wrap below zero.
  if (bytes >= kSectorBytes) {
    uint8_t tail[kSectorBytes];
    if (ReadAt(file, bytes - kSectorBytes, tail, sizeof tail)) {
      // Old footers were 511 bytes long.
      for (size_t at = 0; at < 2; ++at) {
        // At 0 this finds a 512-byte footer; at 1 it finds a 511-byte one, which begins one byte
        // into the last 512.
        if (HasAt(tail, sizeof tail, at, kVhdCookie, 8)) {
          uint64_t size = 0;
          if (at + kVhdCurrentSizeOffset + 8 <= sizeof tail) {
            size = LoadBe64(tail + at + kVhdCurrentSizeOffset);
          }
          SetForeign(probe, "vpc", "vhd footer (\"conectix\") at the end", size);
          return true;
        }
      }
    }
  }
  // The identifier fills bytes 32769 to 32773, so the file needs at least 32774 bytes.
  if (bytes >= kIsoIdentifierOffset + 5) {
    uint8_t identifier[5];
    if (ReadAt(file, kIsoIdentifierOffset, identifier, sizeof identifier) &&
        std::memcmp(identifier, kIsoIdentifier, sizeof identifier) == 0) {
      // The image holds raw sectors, so its file size serves as the virtual size.
      SetForeign(probe, "iso9660", "ISO 9660 volume descriptor (\"CD001\" at byte 32769)", bytes);
      return true;
    }
  }
  return false;
}

std::string PlainDetail(const uint8_t* head, size_t have) {
  // GPT is asked about before MBR because a GPT disk normally carries a protective MBR with the
  // same 55 AA ending, and would otherwise be described as MBR.
  if (HasAt(head, have, 512, kGptSignature, 8)) return "raw sectors with a GPT partition table";
  if (have >= 512 && head[510] == 0x55 && head[511] == 0xAA) {
    return "raw sectors with an MBR boot sector";
  }
  return "raw sectors";
}

// Goes from names to content: bundle membership is settled from the path and its neighbours, and
// only then is the file opened, sized and read. Each failure returns a finished probe with its
// cause in `detail`.
FileProbe ProbeRegularFile(const WString& path, FileProbe probe) {
  const WCHAR* name = LastComponent(path.c_str());
  const ptrdiff_t folderUnits = DirectoryLength(path.c_str());
  const WString folder =
      folderUnits > 0 ? path.substr(0, static_cast<size_t>(folderUnits)) : WString();
  // The separators go so that the last component is the folder's own name, which an inner file
  // must share.
  const WString folderName = WithoutTrailingSeparators(folder.c_str());
  const bool inBundle = !folder.empty() && IsRegularFile(Join(folder, kDescriptorFileName));
  // Marks a file that belongs to a disk by its place or its suffix. It decides later whether
  // sectors without any magic may be written without --raw.
  probe.diskFile = inBundle || EndsWithNoCase(path, kImageFileSuffix);
  const bool inner = WideEqual(name, LastComponent(folderName.c_str())) &&
                     (inBundle || HasFirstPieces(folder, name));
  if (!folder.empty() && (WideEqual(name, kDescriptorFileName) || inner)) {
    probe.kind = FileKind::kBundle;
    probe.format = "bundle";
    probe.detail = WideEqual(name, kDescriptorFileName) ? "the descriptor of a bundle"
                                                        : "the inner file of a bundle";
    // Bundle files return unopened, so `bytes` is not filled in for them.
    return probe;
  }

  ScopedHandle file(OpenForShare(path.c_str(), SharePolicy::kReaderBesideWriter));
  if (!file.valid()) {
    // The error code is fetched before anything else runs, because a later system call could
    // replace it.
    const DWORD code = GetLastError();
    if (code == ERROR_BAD_FILE_TYPE) {
      probe.kind = FileKind::kSpecial;
      probe.detail = "not a regular file: a FIFO, socket or device, which is never opened";
    } else {
      probe.kind = FileKind::kUnreadable;
      probe.detail = "cannot be opened for reading: " + SystemErrorText(code);
    }
    return probe;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) {
    probe.kind = FileKind::kUnreadable;
    probe.detail = "its size cannot be read: " + SystemErrorText(GetLastError());
    return probe;
  }
  probe.bytes = static_cast<uint64_t>(size.QuadPart);
  // An empty file has no head to read, so it is settled before the read.
  if (probe.bytes == 0) {
    probe.kind = FileKind::kEmpty;
    probe.format = "raw";
    probe.detail = "a file of 0 bytes";
    return probe;
  }
  uint8_t head[kHeadBytes] = {};
  // A 100-byte file gives 100 here, and a larger one stops at 4096.
  const size_t have = static_cast<size_t>(std::min<uint64_t>(probe.bytes, kHeadBytes));
  if (!ReadAt(file.get(), 0, head, static_cast<uint32_t>(have))) {
    probe.kind = FileKind::kUnreadable;
    probe.detail = "cannot be read: " + SystemErrorText(GetLastError());
    return probe;
  }
  // Magics win over the raw kinds below: a 100-byte file with a qcow2 magic is foreign, not short,
  // and an ISO image that also has a boot sector is still an ISO image. The end of the file is
  // read only when its head says nothing.
  if (ClassifyHead(head, have, &probe) || ClassifyBody(file.get(), probe.bytes, &probe)) {
    return probe;
  }
  probe.format = "raw";
  if (probe.bytes < kSectorBytes) {
    probe.kind = FileKind::kShort;
    probe.detail = "a file of " + std::to_string(probe.bytes) + " bytes, less than one sector";
    return probe;
  }
  probe.kind = FileKind::kPlain;
  probe.detail = PlainDetail(head, have);
  // A file of 1300 bytes is two whole sectors and 276 bytes more, and the detail says so.
  if (probe.bytes % kSectorBytes != 0) {
    probe.detail += "; its last " + std::to_string(probe.bytes % kSectorBytes) +
                    " bytes are not a whole sector";
  }
  return probe;
}

// Quotes `text` as one word for a POSIX shell.
std::string ShellQuote(const std::string& text) {
  // Single quotes keep every character literal except the single quote itself.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again, so it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The name the new disk of a route gets: the file's name with its last
// extension replaced by ".hdd".
std::string NewDiskName(const std::string& shown) {
  // Both kinds of slash end a folder name, so "a/b.c/disk.tar.qcow2" gives "disk.tar.hdd".
  const size_t slash = shown.find_last_of("/\\");
  std::string name = slash == std::string::npos ? shown : shown.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A leading dot is not taken for an extension: ".qcow2" becomes ".qcow2.hdd" and not a bare
  // ".hdd".
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  // Reached when the shown path ends in a slash, which leaves no name after it.
  if (name.empty()) name = "new";
  return name + ".hdd";
}

// Plain and short files count only when their place or suffix marks them as part of a disk. An
// empty file does not count even then.
bool IsThisFormat(const FileProbe& probe) {
  return probe.kind == FileKind::kBundle || probe.kind == FileKind::kImage ||
         (probe.diskFile && (probe.kind == FileKind::kPlain || probe.kind == FileKind::kShort));
}

// A raw file whose being a disk is only a guess.
bool IsGuessedRaw(const FileProbe& probe) {
  return !probe.diskFile && (probe.kind == FileKind::kPlain || probe.kind == FileKind::kShort ||
                             probe.kind == FileKind::kEmpty);
}

}  // namespace

// Null and empty paths are answered alike, before any system call. `shown` keeps the path as the
// caller gave it, while the lookups use the text without trailing separators.
FileProbe ProbeFile(const WCHAR* path) {
  FileProbe probe;
  if (path == nullptr || path[0] == 0) {
    probe.detail = "an empty path names no file";
    return probe;
  }
  probe.shown = Utf8String(path);
  const WString text = WithoutTrailingSeparators(path);
  const DWORD attributes = GetFileAttributesW(text.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    // Only these two codes mean that nothing is there; other failures are reported as unreadable,
    // with the system's reason.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      probe.kind = FileKind::kMissing;
      probe.detail = "no such file or folder";
    } else {
      probe.kind = FileKind::kUnreadable;
      probe.detail = "cannot be looked at: " + SystemErrorText(code);
    }
    return probe;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ProbeFolder(text, std::move(probe));
  return ProbeRegularFile(text, std::move(probe));
}

// Gives a noun phrase with its article, ready to follow "is" in the messages below. Foreign images
// leave the switch and are named by their format.
std::string KindNoun(const FileProbe& probe) {
  switch (probe.kind) {
    case FileKind::kNoPath:
      return "an empty path";
    case FileKind::kMissing:
      return "a path that names nothing";
    case FileKind::kUnreadable:
      return "a file that cannot be read";
    case FileKind::kBundle:
      return "a bundle";
    case FileKind::kFolder:
      return "a folder";
    case FileKind::kSpecial:
      return "a FIFO, socket or device";
    case FileKind::kEmpty:
      return "an empty file";
    case FileKind::kShort:
      return "a file shorter than one sector";
    case FileKind::kImage:
      return "an expanding image";
    case FileKind::kPlain:
      return probe.diskFile ? "a plain image" : "a raw file";
    case FileKind::kForeign:
      break;
  }
  // These formats need a wording of their own; the others read well as they are, such as "a qcow2
  // image".
  if (probe.format == "iso9660") return "an ISO 9660 image";
  if (probe.format == "vpc") return "a vhd image";
  if (probe.format == "qed") return "a QED image";
  return "a " + probe.format + " image";
}

// Returns shell commands that copy a foreign image into a new disk, or an empty string for other
// kinds. File names go through ShellQuote, so spaces and quotes in them survive pasting.
std::string ForeignRoute(const FileProbe& probe) {
  if (probe.kind != FileKind::kForeign) return "";
  const std::string disk = ShellQuote(NewDiskName(probe.shown));
  // A CD image holds raw sectors already.
  if (probe.format == "iso9660") {
    return "lumo convert --raw " + ShellQuote(probe.shown) + " " + disk;
  }
  // lumo convert runs qemu-img for these itself.
  for (const char* format : {"qcow2", "vmdk", "vdi", "vhdx", "vpc"}) {
    if (probe.format == format) return "lumo convert " + ShellQuote(probe.shown) + " " + disk;
  }
  // A bare number is sectors to lumo create.
  const std::string size = probe.virtualBytes != 0
                               ? std::to_string(DivRoundUp(probe.virtualBytes, kSectorBytes))
                               : "SIZE  # SIZE: the virtual size qemu-img info shows";
  // Of the formats set in this file only qed gets here. The whole command is quoted again below,
  // so the shell it is pasted into leaves $uri unexpanded.
  const std::string copy =
      "qemu-img convert -n -f " + probe.format + " -O raw " + ShellQuote(probe.shown) + " \"$uri\"";
  // The size is rounded up to whole sectors, so 1000 bytes ask for 2. The line break also ends the
  // "# SIZE" remark, without which the serve command would be part of it.
  return "lumo create " + disk + " --size " + size + "\n" + "lumo serve " + disk + " --run " +
         ShellQuote(copy);
}

// --raw matters only for raw and foreign files: it lets a guessed raw file be written and a
// foreign one be taken as plain bytes. Bundles and images open for writing without it, and kinds
// that are no disk are refused despite it.
DiskUse DecideDiskUse(const FileProbe& probe, bool rawAsked) {
  DiskUse use;
  if (probe.kind == FileKind::kNoPath) {
    use.reason = "an empty path names no disk";
    return use;
  }
  const std::string& name = probe.shown;
  switch (probe.kind) {
    case FileKind::kBundle:
    case FileKind::kImage:
      use.opens = use.writable = true;
      return use;
    case FileKind::kPlain:
    case FileKind::kShort:
    case FileKind::kEmpty:
      use.opens = true;
      // A guessed raw file still opens, but only for reading, and `reason` then explains a limit
      // and not a refusal.
      use.writable = probe.diskFile || rawAsked;
      if (!use.writable) {
        use.reason = name + " is " + KindNoun(probe) +
                     " outside a bundle, taken as a raw disk: it opens for reading only; "
                     "say --raw to write to it";
      }
      return use;
    case FileKind::kForeign:
      if (rawAsked) {
        use.opens = use.writable = true;
        return use;
      }
      use.reason = name + " is " + KindNoun(probe) + " (" + probe.detail +
                   "), which lumo does not read as a disk; to copy its content into a new "
                   "disk:\n" +
                   ForeignRoute(probe);
      return use;
    // Missing, unreadable, special and folder paths end here; the probe's detail carries the
    // cause.
    default:
      use.reason = name + " is " + KindNoun(probe) + ", not a disk: " + probe.detail;
      return use;
  }
}

// `problem` is written only when the answer is false. The swap is tested first, because a bundle
// given as input would otherwise draw the export advice below with the operands still the wrong
// way round.
bool CheckImportOperands(const FileProbe& disk, const FileProbe& input, std::string* problem) {
  if (IsGuessedRaw(disk) && IsThisFormat(input)) {
    *problem = "the operands look swapped: " + disk.shown + " is " + KindNoun(disk) + " and " +
               input.shown + " is " + KindNoun(input) +
               "; lumo import takes the disk first (lumo "
               "import " +
               input.shown + " " + disk.shown + "); nothing was written";
    return false;
  }
  // An ISO image is let through because its content is raw sectors already.
  if (input.kind == FileKind::kForeign && input.format != "iso9660") {
    *problem = input.shown + " is " + KindNoun(input) +
               ", not a raw image; to copy its content "
               "into a new disk:\n" +
               ForeignRoute(input);
    return false;
  }
  // A plain image passes, since its kind is kPlain; only bundles and expanding images are turned
  // away here.
  if (input.kind == FileKind::kBundle || input.kind == FileKind::kImage) {
    *problem = input.shown + " is a disk (" + KindNoun(input) +
               "), not a raw image; "
               "lumo export " +
               input.shown + " - | lumo import " + disk.shown +
               " - copies its content; nothing was written";
    return false;
  }
  // A missing or unreadable input also gets here: this checks what the operands are, not whether
  // they can be opened.
  return true;
}

}  // namespace lumo
