/*
 * Builds small files, folders and bundles in temporary directories, probes each one, and checks
 * what the probe says against what was written. The same probes are then handed to DecideDiskUse,
 * ForeignRoute and CheckImportOperands, so those decisions are tested on real files and not on
 * hand-filled structs. Tables of cases drive most tests, with the case named in a trace so a
 * failure points to its row. The tests that need FIFOs, sockets, file modes or a POSIX shell are
 * left out on Windows. The last test compares the probe with qemu-img and is skipped where that
 * program does not run.
 */
#include "manage/file_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/fixture.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace lumo_test {
namespace {

using lumo::FileKind;
using lumo::FileProbe;
using lumo::ProbeFile;

// The string ToWide returns lives until the end of the full expression, so the pointer stays valid
// while ProbeFile runs.
FileProbe Probe(const fs::path& path) { return ProbeFile(ToWide(path).c_str()); }

// `size` bytes of zeros with `magic` written at `offset`.
Bytes WithMagic(size_t size, size_t offset, const std::string& magic) {
  // The caller must keep offset + magic.size() within `size`, as memcpy checks nothing. A magic
  // with zero bytes inside must come as a std::string with an explicit length, since a plain
  // literal ends at its first zero.
  Bytes bytes(size, 0);
  std::memcpy(bytes.data() + offset, magic.data(), magic.size());
  return bytes;
}

// `a` is a copy, so the caller's bytes stay as they were and passing one buffer for both arguments
// works.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The name is more than a label: the file is written under it, and a ".hds" in it makes the test
// expect diskFile to be true.
struct KindCase {
  const char* name;
  Bytes bytes;
  FileKind kind;
  const char* format;
  const char* detailHas;  // a piece of the detail
};

std::vector<KindCase> KindCases() {
  // The text is padded to 64 bytes, so the four signature bytes land at offset 64, which is the
  // "byte 64" the case looks for in the detail. The text alone does not fill the header.
  const Bytes vdi =
      Concat(WithMagic(64, 0, "<<< a disk image >>>\n"), Bytes{0x7f, 0x10, 0xda, 0xbe});
  Bytes mbr(1 << 20, 0);
  // These two bytes end the first 512-byte sector, where an MBR keeps its signature.
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  // The copy keeps the MBR signature and adds a GPT header in the second sector. Its detail must
  // say GPT, so a probe that stopped at the MBR mark would fail here. Both files stay kPlain,
  // because a partition table is content of a raw disk.
  Bytes gpt = mbr;
  std::memcpy(gpt.data() + 512, "EFI PART", 8);
  ExpandingImage expanding;
  // This number must match the "4096 sectors" expected in the first case's detail.
  expanding.totalSectors = 4096;
  ExpandingImage extended = expanding;
  extended.magic = "WithouFreSpacExt";
  ExpandingImage lookalike = expanding;
  lookalike.magic = "WithoutFreeSpacE";  // one letter's case
  // Near misses sit beside the real formats. "almost.qcow2" differs in the last magic byte, and
  // "cookie-inside.raw" has the VHD cookie at byte 4096, where it must not count. The two fixed
  // VHDs put the cookie 512 and 511 bytes before the end, so both footer lengths are covered. The
  // CD mark is at 32769 = 16 * 2048 + 1, one byte into the seventeenth 2048-byte sector.
  // "notes.txt" has 5000 = 9 * 512 + 392 bytes, hence "not a whole sector".
  return {
      {"expanding.hds", expanding.Build(), FileKind::kImage, "parallels", "4096 sectors"},
      {"extended.bin", extended.Build(), FileKind::kImage, "parallels", "blocks of 2048"},
      {"lookalike.bin", lookalike.Build(), FileKind::kPlain, "raw", "raw sectors"},
      {"a.qcow2", WithMagic(65536, 0, std::string("QFI\xfb\0\0\0\3", 8)), FileKind::kForeign,
       "qcow2", "version 3"},
      {"almost.qcow2", WithMagic(65536, 0, "QFI\xfa"), FileKind::kPlain, "raw", "raw"},
      {"a.qed", WithMagic(65536, 0, std::string("QED\0", 4)), FileKind::kForeign, "qed", "QED"},
      {"sparse.vmdk", WithMagic(65536, 0, "KDMV"), FileKind::kForeign, "vmdk", "sparse"},
      {"text.vmdk", WithMagic(600, 0, "# Disk DescriptorFile\nversion=1\n"), FileKind::kForeign,
       "vmdk", "descriptor"},
      {"a.vdi", Concat(vdi, Bytes(4096, 0)), FileKind::kForeign, "vdi", "byte 64"},
      {"dynamic.vhd", WithMagic(4096, 0, "conectix"), FileKind::kForeign, "vpc", "start"},
      {"fixed.vhd", Concat(Bytes(1 << 20, 0), WithMagic(512, 0, "conectix")), FileKind::kForeign,
       "vpc", "end"},
      {"old-fixed.vhd", Concat(Bytes(1 << 20, 0), WithMagic(511, 0, "conectix")),
       FileKind::kForeign, "vpc", "end"},
      {"cookie-inside.raw", WithMagic(1 << 20, 4096, "conectix"), FileKind::kPlain, "raw", "raw"},
      {"a.vhdx", WithMagic(1 << 20, 0, "vhdxfile"), FileKind::kForeign, "vhdx", "vhdxfile"},
      {"cd.iso", WithMagic(40960, 32769, "CD001"), FileKind::kForeign, "iso9660", "32769"},
      {"mbr.img", mbr, FileKind::kPlain, "raw", "MBR"},
      {"gpt.img", gpt, FileKind::kPlain, "raw", "GPT"},
      {"notes.txt", Bytes(5000, 'x'), FileKind::kPlain, "raw", "not a whole sector"},
      {"empty.raw", Bytes(), FileKind::kEmpty, "raw", "0 bytes"},
      {"short.raw", Bytes(300, 1), FileKind::kShort, "raw", "300 bytes"},
  };
}

// Every kind of file built here, probed where it lies outside any bundle.
TEST(FileProbe, TellsEachKindOfFileByItsBytes) {
  TempDir dir;
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / c.name, c.bytes);
    const FileProbe probe = Probe(dir / c.name);
    EXPECT_EQ(probe.kind, c.kind);
    EXPECT_EQ(probe.format, c.format);
    EXPECT_NE(probe.detail.find(c.detailHas), std::string::npos) << probe.detail;
    EXPECT_EQ(probe.bytes, c.bytes.size());
    // No descriptor lies in this folder, so the name alone can set diskFile.
    EXPECT_EQ(probe.diskFile, std::string(c.name).find(".hds") != std::string::npos);
  }
}

TEST(FileProbe, ReadsTheDiskSizeForeignHeadersGive) {
  TempDir dir;
  Bytes qcow2 = WithMagic(4096, 0, "QFI\xfb");
  // The size field is the eight bytes from offset 24, highest first. Byte 5 of it weighs 65536, so
  // 0x10 there gives 16 * 65536 = 1048576 bytes.
  qcow2[24 + 5] = 0x10;  // big-endian 1 MiB
  WriteFileBytes(dir / "a.qcow2", qcow2);
  EXPECT_EQ(Probe(dir / "a.qcow2").virtualBytes, 1u << 20);
  Bytes vmdk = WithMagic(4096, 0, "KDMV");
  // The field at offset 12 is lowest byte first and counts sectors: 0x08 in its second byte is 8 *
  // 256 = 2048, and 2048 * 512 is 1 MiB.
  vmdk[12 + 1] = 0x08;  // little-endian 2048 sectors
  WriteFileBytes(dir / "a.vmdk", vmdk);
  EXPECT_EQ(Probe(dir / "a.vmdk").virtualBytes, 1u << 20);
}

TEST(FileProbe, NamesBundlesFoldersAndPathsThatNameNothing) {
  TempDir dir;
  BundleShape shape;
  const fs::path inner = shape.Build().Write(dir / "disk1.hdd");
  fs::create_directory(dir / "photos");
  WriteFileBytes(dir / "photos" / "photos", Bytes(4096, 1));  // named like its folder, no more
  BundleShape plainShape;
  plainShape.name = "plain.hdd";
  plainShape.plain = true;
  const fs::path plainInner = plainShape.Build().Write(dir / "plain.hdd");
  const fs::path plainImage = plainShape.Build().ImagePaths(dir / "plain.hdd").front();

  struct Case {
    fs::path path;
    FileKind kind;
    bool diskFile;
  };
  // diskFile tells where a file lies, so it is false for the bundle folder itself and true for the
  // files in it. The plain piece shows why it is needed: its bytes say only kPlain, and its place
  // beside the descriptor makes it an image. A missing parent folder counts as kMissing, just like
  // a missing file.
  const Case cases[] = {
      {dir / "disk1.hdd", FileKind::kBundle, false},
      {dir.path() / "disk1.hdd" / "", FileKind::kBundle, false},  // a trailing separator
      {inner, FileKind::kBundle, true},
      {dir / "disk1.hdd" / "DiskDescriptor.xml", FileKind::kBundle, true},
      {shape.Build().ImagePaths(dir / "disk1.hdd").front(), FileKind::kImage, true},
      {plainImage, FileKind::kPlain, true},
      {dir / "photos", FileKind::kFolder, false},
      {dir / "photos" / "photos", FileKind::kPlain, false},
      {dir / "nothing-here.raw", FileKind::kMissing, false},
      {dir / "no-folder" / "x.raw", FileKind::kMissing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const FileProbe probe = Probe(c.path);
    EXPECT_EQ(probe.kind, c.kind) << probe.detail;
    EXPECT_EQ(probe.diskFile, c.diskFile);
  }
  EXPECT_EQ(ProbeFile(LUMO_TEXT("")).kind, FileKind::kNoPath);
  EXPECT_EQ(ProbeFile(nullptr).kind, FileKind::kNoPath);
  // Asking for raw does not help when there is no path to open.
  EXPECT_FALSE(lumo::DecideDiskUse(ProbeFile(LUMO_TEXT("")), true).opens);

  // Without its descriptor a bundle still has its inner file and pieces.
  fs::remove(dir / "plain.hdd" / "DiskDescriptor.xml");
  // This part has to come after the table of cases, which expects the descriptor to be in place.
  EXPECT_EQ(Probe(dir / "plain.hdd").kind, FileKind::kBundle);
  EXPECT_EQ(Probe(plainInner).kind, FileKind::kBundle);
  // ... but a piece there is only named like one.
  const FileProbe orphan = Probe(plainImage);
  EXPECT_EQ(orphan.kind, FileKind::kPlain);
  // The folder no longer holds a descriptor, so diskFile now rests on the ".hds" name.
  EXPECT_TRUE(orphan.diskFile);
}

#ifndef _WIN32
// Files that are no files: named, and never opened in a way that waits.
TEST(FileProbe, NamesFifosSocketsAndDevicesWithoutWaiting) {
  TempDir dir;
  const fs::path fifo = dir / "in.fifo";
  // Nothing ever opens the other end, so a probe that opened this FIFO for reading in the ordinary
  // way would block and hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socketPath = dir / "s.sock";
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The struct was zeroed and the copy leaves out the last byte, so the path stays terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  // It is bind that creates the socket's entry in the file system; socket() alone leaves nothing
  // to probe.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (const fs::path& path : {fifo, socketPath, fs::path("/dev/null"), fs::path("/dev/zero")}) {
    SCOPED_TRACE(path.string());
    const FileProbe probe = Probe(path);
    EXPECT_EQ(probe.kind, FileKind::kSpecial);
    EXPECT_EQ(lumo::KindNoun(probe), "a FIFO, socket or device");
    // Raw is asked for here, to show that it does not override kSpecial.
    const lumo::DiskUse use = lumo::DecideDiskUse(probe, true);
    EXPECT_FALSE(use.opens);
    EXPECT_NE(use.reason.find("not a disk"), std::string::npos) << use.reason;
  }
  close(s);
}

TEST(FileProbe, AFileNobodyMayReadIsUnreadableNotMissing) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  WriteFileBytes(dir / "secret.raw", Bytes(4096, 1));
  // Taking away the file's own permissions does not hide it: its folder can still be searched, so
  // the probe can tell that the file exists and must report kUnreadable.
  fs::permissions(dir / "secret.raw", fs::perms::none);
  const FileProbe probe = Probe(dir / "secret.raw");
  EXPECT_EQ(probe.kind, FileKind::kUnreadable);
  EXPECT_NE(probe.detail.find("cannot be opened"), std::string::npos) << probe.detail;
}
#endif

// What a host may do with each kind, and what it tells the user otherwise.
TEST(FileProbe, GuessedRawFilesOpenReadOnlyAndForeignImagesNotAtAll) {
  TempDir dir;
  WriteFileBytes(dir / "notes.txt", Bytes(8192, 'x'));
  WriteFileBytes(dir / "a.qcow2", WithMagic(65536, 0, "QFI\xfb"));
  WriteFileBytes(dir / "cd.iso", WithMagic(40960, 32769, "CD001"));
  WriteFileBytes(dir / "lone.hds", Bytes(8192, 0));
  const fs::path inner = BundleShape().Build().Write(dir / "disk1.hdd");
  fs::create_directory(dir / "photos");

  struct Case {
    fs::path path;
    bool raw;
    bool opens;
    bool writable;
    const char* reasonHas;
  };
  // The pairs that differ only in `raw` show what the flag changes: notes.txt goes from reading
  // alone to writable, and a.qcow2 from refused to writable. The last two rows set it and are
  // refused all the same, since a folder or a missing file has no sectors to read.
  const Case cases[] = {
      {dir / "notes.txt", false, true, false, "--raw"},
      {dir / "notes.txt", true, true, true, ""},
      {dir / "lone.hds", false, true, true, ""},
      {inner, false, true, true, ""},
      {dir / "disk1.hdd", false, true, true, ""},
      {dir / "a.qcow2", false, false, false, "lumo convert"},
      {dir / "a.qcow2", true, true, true, ""},
      {dir / "cd.iso", false, false, false, "lumo convert --raw"},
      {dir / "photos", true, false, false, "is a folder, not a disk"},
      {dir / "gone.raw", true, false, false, "no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + (c.raw ? " --raw" : ""));
    const lumo::DiskUse use = lumo::DecideDiskUse(Probe(c.path), c.raw);
    EXPECT_EQ(use.opens, c.opens);
    EXPECT_EQ(use.writable, c.writable);
    // An empty reasonHas is found in any string, so this line proves nothing for those rows. The
    // next check does, as it demands an empty reason exactly when the disk opens and takes writes.
    EXPECT_NE(use.reason.find(c.reasonHas), std::string::npos) << use.reason;
    EXPECT_EQ(use.reason.empty(), c.opens && c.writable) << use.reason;
  }
}

TEST(FileProbe, RoutesNameTheCommandsThatCopyAForeignImage) {
  TempDir dir;
  WriteFileBytes(dir / "a.qcow2", WithMagic(65536, 0, "QFI\xfb"));
  // The new disk's name is the image's name with its extension changed to .hdd and no folder, so
  // it lands in the directory where the command is run.
  EXPECT_EQ(lumo::ForeignRoute(Probe(dir / "a.qcow2")),
            "lumo convert '" + (dir / "a.qcow2").string() + "' 'a.hdd'");
  // A format lumo convert does not take: qemu-img into a disk lumo serves.
  WriteFileBytes(dir / "a.qed", WithMagic(65536, 0, "QED"));
  // The header's size field is all zeros here, so the route shows the word SIZE for the user to
  // fill in. The quoting test below sets the field and gets a number.
  const std::string route = lumo::ForeignRoute(Probe(dir / "a.qed"));
  EXPECT_NE(route.find("lumo create 'a.hdd' --size SIZE"), std::string::npos) << route;
  EXPECT_NE(route.find("lumo serve 'a.hdd' --run 'qemu-img convert -n -f qed -O raw "),
            std::string::npos)
      << route;
  WriteFileBytes(dir / "cd.iso", WithMagic(40960, 32769, "CD001"));
  EXPECT_EQ(lumo::ForeignRoute(Probe(dir / "cd.iso")),
            "lumo convert --raw '" + (dir / "cd.iso").string() + "' 'cd.hdd'");
  EXPECT_EQ(lumo::ForeignRoute(Probe(dir / "gone")), "");
}

#ifndef _WIN32
// A file name with a quote and a space survives both shells the route goes
// through: the one the user types it into, and the one lumo serve runs.
TEST(FileProbe, RoutesQuoteThePathForBothShells) {
  TempDir dir;
  const fs::path odd = dir / "it's $HOME here.qed";
  Bytes qed = WithMagic(65536, 0, "QED");
  // The size field starts at offset 48, lowest byte first, so its third byte weighs 65536 and 0x10
  // gives 1048576 bytes. The route then says --size 2048, the same size in 512-byte sectors.
  qed[48 + 2] = 0x10;  // 1 MiB, little-endian
  WriteFileBytes(odd, qed);
  const std::string route = lumo::ForeignRoute(Probe(odd));
  // The route is two commands on separate lines, create and then serve; the script takes them
  // apart and runs them in that order.
  const std::string serve = route.substr(route.find("lumo serve"));
  // Stand-ins print their words; lumo's runs --run's value as serve would.
  const std::string script =
      "lumo() { if [ \"$1\" = serve ]; then uri=nbd://x; eval \"$4\"; else printf '<%s>' \"$@\"; "
      "fi; }\n"
      "qemu-img() { printf '<%s>' \"$@\"; }\n" +
      route.substr(0, route.find('\n')) + "\n" + serve + "\n";
  // Bash removes the first layer of quotes when it reads the script. In `lumo serve DISK --run
  // COMMAND` the command is $4, and eval parses it a second time with `uri` set, as the command
  // refers to it. One layer too few would split the name at its spaces or expand $HOME.
  WriteFileText(dir / "route.sh", script);
  const fs::path out = dir / "out.txt";
  ASSERT_EQ(
      std::system(("bash '" + (dir / "route.sh").string() + "' > '" + out.string() + "'").c_str()),
      0);
  const Bytes printed = ReadFileBytes(out);
  // Each word is printed in angle brackets with no newline, so a word split or joined by wrong
  // quoting changes the text. $HOME must come out as written.
  EXPECT_EQ(std::string(printed.begin(), printed.end()),
            "<create><it's $HOME here.hdd><--size><2048>"
            "<convert><-n><-f><qed><-O><raw><" +
                odd.string() + "><nbd://x>");
}
#endif

TEST(FileProbe, ImportRefusesOperandsInTheWrongOrderAndInputsThatAreNotRaw) {
  TempDir dir;
  WriteFileBytes(dir / "sample.raw", Pattern(1, 0, 16));
  WriteFileBytes(dir / "a.vmdk", WithMagic(65536, 0, "KDMV"));
  WriteFileBytes(dir / "cd.iso", WithMagic(40960, 32769, "CD001"));
  BundleShape shape;
  const fs::path inner = shape.Build().Write(dir / "disk1.hdd");
  const fs::path image = shape.Build().ImagePaths(dir / "disk1.hdd").front();
  // Compared again at the end, to show that neither probing nor checking the operands changed the
  // file.
  const Bytes before = ReadFileBytes(dir / "sample.raw");

  struct Case {
    fs::path disk;
    fs::path input;
    const char* problemHas;  // empty: accepted
  };
  // A CD image is accepted as input although it is of kind kForeign, because its content is
  // already raw sectors. The swapped rows need both signs: a DISK that is only guessed to be raw,
  // and an INPUT that is a disk of this format. With a real bundle as DISK, the same image as
  // INPUT is refused for not being raw, and the message points to lumo export.
  const Case cases[] = {
      {inner, dir / "sample.raw", ""},
      {image, dir / "sample.raw", ""},
      {dir / "disk1.hdd", dir / "cd.iso", ""},
      {dir / "sample.raw", image, "operands look swapped"},
      {dir / "sample.raw", dir / "disk1.hdd", "operands look swapped"},
      {inner, dir / "a.vmdk", "is a vmdk image, not a raw image"},
      {inner, image, "lumo export"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk.string() + " <- " + c.input.string());
    std::string problem;
    const bool accepted = lumo::CheckImportOperands(Probe(c.disk), Probe(c.input), &problem);
    EXPECT_EQ(accepted, c.problemHas[0] == 0) << problem;
    if (!accepted) {
      EXPECT_NE(problem.find(c.problemHas), std::string::npos) << problem;
    }
  }
  EXPECT_EQ(ReadFileBytes(dir / "sample.raw"), before);
}

#ifndef _WIN32
// A command that did not exit by itself, such as one ended by a signal, gives -1, so callers
// comparing with 0 see a failure.
int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Works only for paths without a single quote, which would end the quoting early.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The virtual size qemu-img itself reads, from its JSON.
uint64_t QemuVirtualSize(const fs::path& image, const std::string& format) {
  const fs::path out = image.string() + ".json";
  // Naming the format keeps qemu-img from guessing it, so a raw file is not judged by its content.
  if (Shell("qemu-img info -f " + format + " --output=json " + Quoted(image) + " > " + Quoted(out) +
            " 2>/dev/null") != 0) {
    return 0;
  }
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  const size_t at = json.find("\"virtual-size\":");
  // The key with its quotes and colon is 15 characters long. stoull skips the space after it and
  // stops at the first character that is not a digit.
  return at == std::string::npos ? 0 : std::stoull(json.substr(at + 15));
}

// Images qemu-img makes, against what the probe says of them.
TEST(FileProbe, AgreesWithQemuImgOnTheImagesItMakes) {
  if (Shell("qemu-img --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no qemu-img";
  TempDir dir;
  struct Case {
    const char* file;
    const char* create;  // qemu-img create's -f and -o
    const char* format;  // the probe's name
    FileKind kind;
    bool sizeRead;  // the probe reads the disk size from the header
  };
  const Case cases[] = {
      {"a.qcow2", "qcow2", "qcow2", FileKind::kForeign, true},
      {"a.qed", "qed", "qed", FileKind::kForeign, true},
      {"sparse.vmdk", "vmdk", "vmdk", FileKind::kForeign, true},
      {"flat.vmdk", "vmdk -o subformat=monolithicFlat", "vmdk", FileKind::kForeign, false},
      {"a.vdi", "vdi", "vdi", FileKind::kForeign, true},
      {"dynamic.vhd", "vpc", "vpc", FileKind::kForeign, true},
      {"fixed.vhd", "vpc -o subformat=fixed", "vpc", FileKind::kForeign, true},
      {"a.vhdx", "vhdx", "vhdx", FileKind::kForeign, false},
      {"a.raw", "raw", "raw", FileKind::kPlain, false},
      {"a.hds", "parallels", "parallels", FileKind::kImage, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = dir / c.file;
    // `create` goes in unquoted so that the shell splits "vpc -o subformat=fixed" into separate
    // arguments.
    ASSERT_EQ(Shell("qemu-img create -q -f " + std::string(c.create) + " " + Quoted(path) +
                    " 64M > /dev/null"),
              0);
    const FileProbe probe = Probe(path);
    EXPECT_EQ(probe.kind, c.kind) << probe.detail;
    EXPECT_EQ(probe.format, c.format);
    // Keeps the word before the first space, so "vpc -o subformat=fixed" gives "vpc". Without a
    // space, find returns npos and the whole string is kept.
    const std::string qemuFormat = std::string(c.create).substr(0, std::string(c.create).find(' '));
    if (c.sizeRead) {
      // Compared with what qemu-img reads back and not with 64M, since a format may round the size
      // it was asked for.
      EXPECT_EQ(probe.virtualBytes, QemuVirtualSize(path, qemuFormat));
    }
    // Opening is all that is checked: a.raw is a guessed raw file and opens for reading alone.
    EXPECT_EQ(lumo::DecideDiskUse(probe, false).opens, c.kind != FileKind::kForeign);
  }
}
#endif

}  // namespace
}  // namespace lumo_test
