// The plugin under real nbdkit with several clients at once: fio writers and
// readers on connections of their own, each write checked by fio's own
// verification, flushes from yet another connection, and a server killed
// right after a flush was acknowledged. What a user would then find: every
// byte reads back, and qemu-img finds the images clean.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

// nbdsh is a Python program that needs the system's own interpreter.
const char kNbdsh[] = "PATH=/usr/bin:$PATH nbdsh";

class NbdStress : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"nbdkit", "nbdsh", "fio", "qemu-img"}) {
      if (Run(std::string("command -v ") + tool).exitCode != 0) {
        GTEST_SKIP() << "nbdkit not found: the stress tests need " << tool
                     << " (Debian packages nbdkit, libnbd-bin, python3-libnbd, fio, qemu-utils)";
      }
    }
    if (Run("fio --enghelp | grep -qx '[[:space:]]*nbd'").exitCode != 0) {
      GTEST_SKIP() << "nbdkit not found: this fio has no nbd engine";
    }
  }
  void TearDown() override {
    if (server_ > 0) Stop(SIGTERM);
  }

  RunResult Run(const std::string& command) { return RunShell(command, dir_.path()); }
  void Must(const std::string& command) {
    const RunResult result = Run(command);
    ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.out << result.err;
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }
  std::string Uri() const { return "nbd+unix:///?socket=" + Path("s.sock").string(); }

  // nbdkit in the background on s.sock, once it accepts connections.
  void Start(const std::string& disk) {
    const fs::path pid = Path("s.pid");
    fs::remove(pid);
    fs::remove(Path("s.sock"));  // a killed server leaves it
    Must("nbdkit -U " + Quote(Path("s.sock")) + " -P " + Quote(pid) + " " +
         Quote(std::string(LUMO_NBDKIT_PLUGIN)) + " " + Quote(disk));
    for (int i = 0; i < 200 && !fs::exists(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::ifstream in(pid);
    in >> server_;
    ASSERT_GT(server_, 0) << "the server did not start";
  }
  void Stop(int signal) {
    kill(server_, signal);
    for (int i = 0; i < 400 && kill(server_, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    server_ = 0;
  }

  // fio with the job file `jobs` (its uri set to the server's); `more` goes
  // on the command line; `beside`, when given, runs at the same time and
  // must succeed too. Fails the test on any error, verification included.
  void Fio(const std::string& jobs, const std::string& more = "", const std::string& beside = "") {
    std::ofstream(Path("jobs.fio")) << "[global]\nioengine=nbd\nuri=" << Uri() << "\n" << jobs;
    std::string command = "fio " + more + " jobs.fio";
    if (!beside.empty()) {
      command = "{ " + beside + "; } & other=$!; " + command + "; ran=$?; wait $other && exit $ran";
    }
    const RunResult fio = Run(command);
    ASSERT_EQ(fio.exitCode, 0) << fio.out << fio.err;
    EXPECT_NE(fio.out.find("err= 0"), std::string::npos) << fio.out;
    EXPECT_EQ(fio.out.find("verify:"), std::string::npos) << fio.out;
  }

  // Flushes on a connection of its own, `count` times.
  std::string Flushes(int count) const {
    return std::string(kNbdsh) + " -u " + Quote(Uri()) + " -c " +
           Quote("for i in range(" + std::to_string(count) + "):\n    h.flush()\n");
  }

  void ExpectQemuCheckClean(const std::string& bundle) {
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(Path(bundle))) {
      if (entry.path().extension() != ".hds") continue;
      const RunResult check = Run("qemu-img check -f parallels " + Quote(entry.path()));
      EXPECT_EQ(check.exitCode, 0) << entry.path() << "\n" << check.out << check.err;
      ++checked;
    }
    EXPECT_GT(checked, 0);
  }

  lumo_test::TempDir dir_;
  pid_t server_ = 0;
};

// Four writers, each in a region of its own (new blocks first, then the
// blocks it allocated), verifying what they wrote as they go; two readers
// over the whole disk; a flusher. Sizes of 4 KiB to 64 KiB cut 1 MiB blocks
// anywhere.
const char kWriters[] =
    "[writer]\n"
    "numjobs=4\n"
    "rw=randwrite\n"
    "bsrange=4k-64k\n"
    "iodepth=16\n"
    "size=6m\n"
    "offset_increment=8m\n"
    "verify=crc32c\n"
    "verify_backlog=32\n"
    "verify_fatal=1\n";
const char kReaders[] =
    "[reader]\n"
    "numjobs=2\n"
    "rw=randread\n"
    "bs=16k\n"
    "iodepth=8\n"
    "size=32m\n"
    "io_size=16m\n";

TEST_F(NbdStress, ClientsAtOnceWithFlushesAndAKillAfterAFlushLoseNothing) {
  struct Row {
    const char* name;
    // After the writers: a flush, then the server killed as soon as it is
    // acknowledged; the writes are then verified through a new server.
    bool killAfterFlush;
  } rows[] = {
      {"writers verifying as they go, readers, flushes", false},
      {"writers, then a flush and kill -9, then verified", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(Path("d.hdd"));
    Must(Quote(std::string(LUMO_EXECUTABLE)) + " create d.hdd --size 40M --quiet");
    Start("d.hdd");
    if (!row.killAfterFlush) {
      Fio(std::string(kWriters) + kReaders, "", Flushes(200));
    } else {
      Fio(std::string(kWriters) + "do_verify=0\n");
      Must(Flushes(1) + " && kill -9 " + std::to_string(server_));
      Stop(SIGKILL);
      ExpectQemuCheckClean("d.hdd");
      Start("d.hdd");
      Fio(kWriters, "--verify_only");
    }
    Stop(SIGTERM);
    ExpectQemuCheckClean("d.hdd");
  }
}

// A write with FUA is durable when it is acknowledged: killed right after,
// with no flush, the server loses none of it: new blocks (whose table must
// be written), parts of them, and writes into blocks already there.
TEST_F(NbdStress, FuaWritesSurviveAKillWithoutAFlush) {
  Must(Quote(std::string(LUMO_EXECUTABLE)) + " create f.hdd --size 16M --quiet");
  Start("f.hdd");
  const uint64_t places[] = {0, 3 << 20, (3 << 20) + 4096, (9 << 20) + 1536};
  std::string script = "import nbd\n";
  lumo_test::Bytes expected(16 << 20, 0);
  for (size_t i = 0; i < 4; ++i) {
    const int fill = 0x40 + static_cast<int>(i);
    script += "h.pwrite(bytes([" + std::to_string(fill) + "]) * 8192, " +
              std::to_string(places[i]) + ", nbd.CMD_FLAG_FUA)\n";
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(places[i]), 8192, fill);
  }
  Must(std::string(kNbdsh) + " -u " + Quote(Uri()) + " -c " + Quote(script) + " && kill -9 " +
       std::to_string(server_));
  Stop(SIGKILL);
  ExpectQemuCheckClean("f.hdd");
  Must(Quote(std::string(LUMO_EXECUTABLE)) + " export f.hdd f.raw --quiet");
  EXPECT_EQ(lumo_test::ReadFileBytes(Path("f.raw")), expected);
}

}  // namespace
}  // namespace lumo_cli_test
