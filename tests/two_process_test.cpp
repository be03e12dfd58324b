// One writer at a time across processes. Each case lets one party hold a
// disk (lumo, a second C host, qemu-io) while another tries it; afterwards
// every byte an admitted writer wrote reads back and qemu-img finds the image
// clean. Also: a killed holder frees the disk, SIGTERM in the middle of an
// import keeps what was written, and the data is durable before the table
// that points at it is written, having been started on its way to the disk
// while the import ran.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "ZarnLumo.h"
#include "platform/platform.h"
#include "tests/error_cell_guard.h"
#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_test {
namespace {

using lumo_cli_test::Quote;
using lumo_cli_test::RunResult;
using lumo_cli_test::RunShell;

constexpr uint32_t kSector = 512;
constexpr uint64_t kDiskSectors = 32768;  // 16 MiB
const char kImage[] = "d.hdd/d.hdd.0.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds";

std::string Lumo() { return Quote(std::string(LUMO_EXECUTABLE)); }

bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether any open file holds a claim on `byte` of `file`; asks without
// claiming anything itself.
bool Claimed(const fs::path& file, off_t byte) {
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = byte;
  probe.l_len = 1;
  const bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
}

// A command that runs with its standard input on a pipe of ours, until the
// pipe is closed or the command is killed.
class Party {
 public:
  Party(const std::string& command, const fs::path& dir) : out_(dir / ".party.out") {
    // Never the last party's words.
    fs::remove(out_);
    int in[2];
    if (pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      const std::string line =
          "cd " + Quote(dir) + " && exec " + command + " >" + Quote(out_) + " 2>&1";
      execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    in_ = in[1];
  }
  ~Party() { Release(true); }

  // Writes to its standard input; false when it has gone.
  bool Send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  std::string Output() const {
    std::ifstream file(out_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  bool Says(const std::string& text) const { return Output().find(text) != std::string::npos; }
  void Signal(int signal) { kill(pid_, signal); }
  // Ends its input (or kills it) and returns its exit code.
  int Release(bool kill9 = false) {
    if (pid_ <= 0) return -1;
    if (kill9) kill(pid_, SIGKILL);
    close(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int in_ = -1;
};

// What a party wrote: `bytes` from sector `sector`.
struct Written {
  uint64_t sector = 0;
  Bytes bytes;
  // Read back through qemu-io: qemu leaves the header's "empty" flag set,
  // under which the library reads an image as zeros.
  bool byQemu = false;
};

Bytes HostPattern(uint32_t seed, uint64_t sector, uint32_t count) {
  Bytes bytes(static_cast<size_t>(count) * kSector);
  for (uint32_t s = 0; s < count; ++s) {
    for (uint32_t i = 0; i < kSector; ++i) {
      bytes[s * kSector + i] = static_cast<uint8_t>(seed + 7 * (sector + s) + i);
    }
  }
  return bytes;
}

enum class Holder { kLumoImport, kHostWriter, kHostReader, kQemuWriter, kQemuReader };
enum class Second { kLumoImport, kLumoExport, kQemuWrite, kQemuRead, kQemuCheck };

const char* Name(Holder h) {
  static const char* const kNames[] = {"lumo import", "C host writing", "C host reading",
                                       "qemu-io writing", "qemu-io reading"};
  return kNames[static_cast<int>(h)];
}
const char* Name(Second s) {
  static const char* const kNames[] = {"lumo import", "lumo export", "qemu-io write",
                                       "qemu-io -r read", "qemu-img check"};
  return kNames[static_cast<int>(s)];
}

class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    hasQemu_ = RunShell("qemu-io --version && qemu-img --version", dir_.path()).exitCode == 0;
    Must(Lumo() + " create d.hdd --size 16M --quiet");
  }

  void Must(const std::string& command) {
    const RunResult result = RunShell(command, dir_.path());
    ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.out << result.err;
  }

  // Starts `holder` and waits until it holds the disk; records what it will
  // have written once released.
  std::unique_ptr<Party> Hold(Holder holder, std::vector<Written>* writes) {
    const fs::path image = dir_ / kImage;
    std::unique_ptr<Party> party;
    switch (holder) {
      case Holder::kLumoImport: {
        party = std::make_unique<Party>(Lumo() + " import d.hdd - --quiet", dir_.path());
        // One request (8 MiB) written, so that the image is open too, and
        // part of the next, for which it waits, holding the disk.
        const Bytes data = Pattern(21, 0, 18432);
        party->Send(std::string(data.begin(), data.end()));
        EXPECT_TRUE(WaitFor([&] { return Claimed(image, 101); }));
        writes->push_back({0, data});
        break;
      }
      case Holder::kHostWriter:
      case Holder::kHostReader: {
        const bool writer = holder == Holder::kHostWriter;
        party = std::make_unique<Party>(
            Quote(std::string(DISK_HOLDER)) + " d.hdd/d.hdd" + (writer ? " write 4096 2048 5" : ""),
            dir_.path());
        EXPECT_TRUE(WaitFor([&] { return party->Says(writer ? "wrote" : "open"); }))
            << party->Output();
        if (writer) writes->push_back({4096, HostPattern(5, 4096, 2048)});
        break;
      }
      case Holder::kQemuWriter:
        party = std::make_unique<Party>("qemu-io -f parallels " + std::string(kImage), dir_.path());
        party->Send("write -P 90 0 1M\n");
        EXPECT_TRUE(WaitFor([&] { return party->Says("wrote"); })) << party->Output();
        writes->push_back({0, Bytes(1 << 20, 90), true});
        break;
      case Holder::kQemuReader:
        party =
            std::make_unique<Party>("qemu-io -r -f parallels " + std::string(kImage), dir_.path());
        EXPECT_TRUE(WaitFor([&] { return Claimed(image, 100); }));
        break;
    }
    return party;
  }

  // Runs `second` once; whether it got the disk. An admitted writer's data
  // joins `writes`.
  bool Try(Second second, std::vector<Written>* writes, std::string* output) {
    RunResult result;
    switch (second) {
      case Second::kLumoImport: {
        const Bytes data = Pattern(22, 24576, 2048);
        WriteFileBytes(dir_ / "second.raw", data);
        result = RunShell(Lumo() + " import d.hdd second.raw --at 24576 --quiet", dir_.path());
        if (result.exitCode == 0) writes->push_back({24576, data});
        break;
      }
      case Second::kLumoExport:
        result = RunShell(Lumo() + " export d.hdd second-out.raw --quiet", dir_.path());
        break;
      case Second::kQemuWrite:
        result = RunShell("qemu-io -f parallels -c 'write -P 33 14M 64k' " + std::string(kImage),
                          dir_.path());
        if (result.exitCode == 0) writes->push_back({28672, Bytes(64 << 10, 33), true});
        break;
      case Second::kQemuRead:
        result =
            RunShell("qemu-io -r -f parallels -c 'read 0 512' " + std::string(kImage), dir_.path());
        break;
      case Second::kQemuCheck:
        result = RunShell("qemu-img check -f parallels " + std::string(kImage), dir_.path());
        break;
    }
    *output = result.out + result.err;
    // qemu-io reports a refused open on standard error but may exit 0.
    const bool qemuRefused = output->find("lock") != std::string::npos;
    return result.exitCode == 0 && !qemuRefused;
  }

  // Every byte each writer wrote reads back, and qemu-img finds no fault.
  void ExpectWritesKept(const std::vector<Written>& writes) {
    Must(Lumo() + " export d.hdd all.raw --quiet");
    const Bytes all = ReadFileBytes(dir_ / "all.raw");
    ASSERT_EQ(all.size(), kDiskSectors * kSector);
    for (const Written& w : writes) {
      if (w.byQemu) {
        Must("qemu-io -r -f parallels -c 'read -P " + std::to_string(w.bytes[0]) + " " +
             std::to_string(w.sector * kSector) + " " + std::to_string(w.bytes.size()) + "' " +
             kImage);
        continue;
      }
      const Bytes back(all.begin() + w.sector * kSector,
                       all.begin() + w.sector * kSector + w.bytes.size());
      EXPECT_TRUE(back == w.bytes) << "the data written at sector " << w.sector << " is lost";
    }
    if (hasQemu_) Must("qemu-img check -f parallels " + std::string(kImage));
  }

  TempDir dir_;
  bool hasQemu_ = false;
};

TEST_F(TwoProcesses, OneWriterAtATime) {
  struct Case {
    Holder holder;
    Second second;
    bool admitted;
    bool readOnlyFiles;  // the bundle's files made read-only, so both only read
  } cases[] = {
      {Holder::kLumoImport, Second::kLumoImport, false, false},
      {Holder::kLumoImport, Second::kLumoExport, false, false},
      {Holder::kLumoImport, Second::kQemuWrite, false, false},
      {Holder::kLumoImport, Second::kQemuCheck, false, false},
      {Holder::kHostWriter, Second::kLumoImport, false, false},
      {Holder::kHostWriter, Second::kQemuRead, false, false},
      {Holder::kQemuWriter, Second::kLumoImport, false, false},
      {Holder::kQemuWriter, Second::kLumoExport, false, false},
      {Holder::kQemuReader, Second::kLumoImport, false, false},
      {Holder::kQemuReader, Second::kLumoExport, true, false},
      {Holder::kHostReader, Second::kLumoExport, true, true},
      {Holder::kHostReader, Second::kQemuRead, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.holder)) + " holds the disk, then " + Name(c.second));
    const bool needsQemu = c.holder == Holder::kQemuWriter || c.holder == Holder::kQemuReader ||
                           c.second == Second::kQemuWrite || c.second == Second::kQemuRead ||
                           c.second == Second::kQemuCheck;
    if (needsQemu && !hasQemu_) continue;
    fs::remove_all(dir_ / "d.hdd");
    Must(Lumo() + " create d.hdd --size 16M --quiet");
    if (c.readOnlyFiles) Must("chmod a-w d.hdd/*");

    std::vector<Written> writes;
    std::unique_ptr<Party> holder = Hold(c.holder, &writes);
    std::string output;
    EXPECT_EQ(Try(c.second, &writes, &output), c.admitted) << output;
    const bool lumoRefused = !c.admitted && c.second <= Second::kLumoExport;
    if (lumoRefused && c.holder != Holder::kQemuWriter && c.holder != Holder::kQemuReader) {
      EXPECT_NE(output.find("d.hdd is in use by another program"), std::string::npos) << output;
    }
    holder->Send(c.holder == Holder::kQemuWriter || c.holder == Holder::kQemuReader ? "quit\n"
                                                                                    : "");
    EXPECT_EQ(holder->Release(), 0) << holder->Output();
    if (c.readOnlyFiles) Must("chmod u+w d.hdd/*");
    ExpectWritesKept(writes);
  }
}

// A holder killed with SIGKILL closes nothing itself; its claims go with its
// process, and the next writer gets the disk.
TEST_F(TwoProcesses, AKilledHolderFreesTheDisk) {
  std::vector<Written> writes;
  std::unique_ptr<Party> holder = Hold(Holder::kHostWriter, &writes);
  std::string output;
  ASSERT_FALSE(Try(Second::kLumoImport, &writes, &output)) << output;
  holder->Release(true);
  writes.clear();  // its table was never written
  EXPECT_TRUE(Try(Second::kLumoImport, &writes, &output)) << output;
  ExpectWritesKept(writes);
}

// Every file of the bundle with its bytes.
std::map<std::string, Bytes> BundleFiles(const fs::path& bundle) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::directory_iterator(bundle)) {
    files[entry.path().filename().string()] = ReadFileBytes(entry.path());
  }
  return files;
}

// Creation over a disk that another host holds, having only opened it (the
// descriptor) or also written (the image too), is refused as a disk in use,
// and no byte of the bundle changes; once the holder is gone it goes ahead.
TEST_F(TwoProcesses, CreationOverADiskInUseIsRefusedAndChangesNothing) {
  for (Holder held : {Holder::kHostReader, Holder::kHostWriter}) {
    SCOPED_TRACE(Name(held));
    std::vector<Written> writes;
    std::unique_ptr<Party> holder = Hold(held, &writes);
    const auto before = BundleFiles(dir_ / "d.hdd");
    int32_t cell = 0;
    lumo_test::ErrorCellGuard registered(&cell);
    const WString inner = ToWide(dir_ / "d.hdd" / "d.hdd");
    const auto create = [&] {
      return CreateLumoFile(reinterpret_cast<const LumoPathChar*>(inner.c_str()), nullptr,
                            2 * kDiskSectors, 0, 0, nullptr, nullptr, nullptr);
    };
    EXPECT_EQ(create(), 0);
    EXPECT_EQ(cell, static_cast<int32_t>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(BundleFiles(dir_ / "d.hdd") == before) << "the bundle changed";
    EXPECT_EQ(holder->Release(), 0) << holder->Output();
    if (held == Holder::kHostWriter) ExpectWritesKept(writes);

    EXPECT_EQ(create(), 1);
    Must(Lumo() + " export d.hdd new.raw --quiet");
    EXPECT_EQ(fs::file_size(dir_ / "new.raw"), 2 * kDiskSectors * kSector);
    fs::remove_all(dir_ / "d.hdd");
    Must(Lumo() + " create d.hdd --size 16M --quiet");
  }
}

// SIGTERM in the middle of an import from a pipe: lumo stops at the next
// request, closes the disk and says how much it wrote; all of that reads
// back and the image is sound.
TEST_F(TwoProcesses, SigtermInTheMiddleOfAnImportKeepsEveryCompletedRequest) {
  const Bytes data = Pattern(23, 0, kDiskSectors);
  Party import(Lumo() + " import d.hdd -", dir_.path());
  size_t sent = 0;
  std::thread producer([&] {
    constexpr size_t kPiece = 64 << 10;
    for (; sent < data.size(); sent += kPiece) {
      if (!import.Send(std::string(data.begin() + sent, data.begin() + sent + kPiece))) return;
    }
  });
  // 9 MiB taken from the pipe: lumo's reader runs at most its ring of four
  // 1 MiB requests ahead of the writes, so at least 4 MiB are written.
  EXPECT_TRUE(WaitFor([&] { return sent >= (8u << 20) + (1u << 20); }));
  import.Signal(SIGTERM);
  producer.join();
  EXPECT_EQ(import.Release(), 1);
  const std::string said = import.Output();
  const std::string mark = "interrupted by SIGTERM; ";
  const size_t at = said.find(mark);
  ASSERT_NE(at, std::string::npos) << said;
  const uint64_t sectors = std::stoull(said.substr(at + mark.size()));
  EXPECT_GE(sectors, 8192u) << said;
  ExpectWritesKept({{0, Bytes(data.begin(), data.begin() + sectors * kSector)}});
}

// The data blocks are flushed before the table that points at them is
// written, and the table is flushed after: strace sees the order.
TEST_F(TwoProcesses, DataIsDurableBeforeTheTableIsWritten) {
  if (RunShell("strace -V", dir_.path()).exitCode != 0) GTEST_SKIP() << "strace not found";
  WriteFileBytes(dir_ / "in.raw", Pattern(24, 0, 4096));
  // A leak check cannot run under strace.
  Must(
      "ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -f -e trace=fdatasync,pwrite64 "
      "-o trace.txt " +
      Lumo() + " import d.hdd in.raw --quiet");
  std::ifstream trace(dir_ / "trace.txt");
  std::vector<std::string> calls;
  for (std::string line; std::getline(trace, line);) {
    // "PID pwrite64(FD, ..., BYTES, OFFSET) = BYTES" or "PID fdatasync(FD) = 0"
    const size_t call = line.find_first_of("pf", line.find(' '));
    if (call != std::string::npos) calls.push_back(line.substr(call));
  }
  int table = -1;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].rfind("pwrite64(", 0) == 0 && calls[i].find(", 64) = ") != std::string::npos) {
      table = static_cast<int>(i);
    }
  }
  ASSERT_GE(table, 1) << "no table write seen";
  const std::string fd = calls[table].substr(9, calls[table].find(',') - 9);
  const std::string flush = "fdatasync(" + fd + ")";
  bool before = false, after = false;
  for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
    if (calls[i].rfind(flush, 0) != 0) continue;
    if (i < table) {
      before = true;
    } else {
      after = true;
    }
  }
  EXPECT_TRUE(before) << "no flush of the data before the table was written";
  EXPECT_TRUE(after) << "no flush of the table";
}

// What an import writes is started on its way to the disk while the import
// runs, not waited for, so that the close's flush has little left.
TEST_F(TwoProcesses, WritingBackStartsBeforeTheCloseFlushes) {
  if (RunShell("strace -V", dir_.path()).exitCode != 0) GTEST_SKIP() << "strace not found";
  Must(Lumo() + " create w.hdd --size 40M --quiet");
  WriteFileBytes(dir_ / "in.raw", Pattern(25, 0, 40 * 2048));
  Must(
      "ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -f -y -qq "
      "-e trace=sync_file_range,fdatasync -o trace.txt " +
      Lumo() + " import w.hdd in.raw --quiet");
  // Lines such as "sync_file_range(5</x/w.hdd.0.{...}.hds>, 0, 16777216,
  // SYNC_FILE_RANGE_WRITE) = 0" and "fdatasync(5</x/w.hdd.0.{...}.hds>) = 0".
  std::ifstream trace(dir_ / "trace.txt");
  uint64_t startedBeforeFlush = 0;
  bool flushSeen = false;
  for (std::string line; std::getline(trace, line);) {
    const size_t image = line.find(".hds>");
    if (image == std::string::npos) continue;
    unsigned long long offset = 0, bytes = 0;
    int end = 0;
    if (line.find("fdatasync(") < image && line.compare(image, 6, ".hds>)") == 0) {
      flushSeen = true;
    } else if (!flushSeen && line.find("sync_file_range(") < image &&
               std::sscanf(line.c_str() + image, ".hds>, %llu, %llu, SYNC_FILE_RANGE_WRITE) = 0%n",
                           &offset, &bytes, &end) == 2 &&
               end > 0) {
      startedBeforeFlush += bytes;
    }
  }
  EXPECT_TRUE(flushSeen);
  // Two steps of 16 MiB of the 40 written.
  EXPECT_GE(startedBeforeFlush, 32u << 20);
}

}  // namespace
}  // namespace lumo_test
