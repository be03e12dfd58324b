// "lumo serve --socket" as a user meets it: the socket gone however the
// server stops, a stale one left by a killed server replaced, and a folder,
// a file or a live server's socket refused with the way out.
#include <gtest/gtest.h>

#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

// Starts lumo serve in the background on s.sock and waits for its URI.
const char kStartServer[] =
    "rm -f uri.txt; \"$lumo\" serve d.hdd --socket s.sock >uri.txt 2>err.txt & pid=$!\n"
    "i=0; while [ ! -s uri.txt ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
    "test -S s.sock && echo listening\n";

// Gives each test its own folder with a 1 MiB disk, d.hdd, in it. Where the serving tools or the
// plugin are absent the tests are skipped and do not fail.
class ServeSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"nbdkit", "nbdinfo"}) {
      if (RunShell(std::string("command -v ") + tool, dir_.path()).exitCode != 0) {
        GTEST_SKIP() << "nbdkit not found: serving needs " << tool;
      }
    }
    // Found from the program's own place, so the plugin tried is the one built beside it.
    const fs::path plugin =
        fs::path(LUMO_EXECUTABLE).parent_path() / ".." / "nbdkit" / "nbdkit-lumo-plugin.so";
    if (!fs::exists(plugin)) GTEST_SKIP() << "the NBD plugin is not built in this tree";
    ASSERT_EQ(RunLumo("create d.hdd --size 1M --quiet", dir_.path()).exitCode, 0);
  }
  // `script` in the test's folder with $lumo naming the program.
  RunResult Script(const std::string& script) {
    // lumo is a plain shell variable, set on a line of its own so that the script after it can
    // expand "$lumo".
    return RunShell("lumo=" + Quote(std::string(LUMO_EXECUTABLE)) + "\n" + script, dir_.path());
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }

  lumo_test::TempDir dir_;
};

TEST_F(ServeSocket, GoneHoweverTheServerStops) {
  // All three rounds use the same s.sock, and the start script removes uri.txt first: an old one
  // would end its wait before the new server is up.
  for (const char* signal : {"INT", "TERM", "HUP"}) {
    const RunResult result = Script(std::string(kStartServer) + "kill -" + signal +
                                    " $pid; wait $pid; echo \"exit $?\"; cat err.txt");
    // The exit code is lumo's own, from wait; its messages went to err.txt and are printed after
    // it, hence the order here.
    EXPECT_EQ(result.out, "listening\nexit 0\nlumo serve: stopped; the disk is closed\n")
        << signal << "\n"
        << result.err;
    // symlink_status looks at the name itself without following it, so even a dangling link would
    // count as left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("s.sock")))) << "SIG" << signal << " left it";
  }
  // $uri stands in single quotes, so this shell leaves it alone and the command started by --run
  // expands it.
  const RunResult run = Script(
      "\"$lumo\" serve d.hdd --socket s.sock --run 'test -S s.sock && nbdinfo --size \"$uri\"'");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "1048576\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("s.sock")))) << "--run left it";
}

// The steps build on each other: the killed server leaves the socket that the next start replaces,
// and that start removes it when done, which frees the name for the live server.
TEST_F(ServeSocket, StaleOneReplacedLiveOneAndOtherFilesRefused) {
  // kill -9 leaves the socket; the server dies with lumo.
  const RunResult killed =
      Script("export TMPDIR=$PWD/tmp; mkdir tmp\n" + std::string(kStartServer) +
             "server=$(cat tmp/lumo-serve-*/nbdkit.pid)\n"
             "kill -9 $pid; wait $pid\n"
             "while [ -d /proc/$server ] && ! grep -q '^State:.*Z' /proc/$server/status; do sleep "
             "0.05; done\n"
             "test -S s.sock && echo stale");
  // The new tmp folder holds this server's pid file alone, so the pattern finds the right process.
  // The script waits until that process is gone or a zombie, as the socket is stale only once
  // nothing listens on it.
  ASSERT_EQ(killed.out, "listening\nstale\n") << killed.err;
  const RunResult replaced =
      Script("\"$lumo\" serve d.hdd --socket s.sock --run 'nbdinfo --size \"$uri\"'");
  EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_EQ(replaced.out, "1048576\n");
  EXPECT_TRUE(Contains(replaced.err, "lumo serve: replaced the stale socket ")) << replaced.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("s.sock"))));

  // A live server keeps its socket, and the second start says what to do.
  const RunResult live = Script(std::string(kStartServer) +
                                "\"$lumo\" serve d.hdd --socket s.sock --read-only --run true\n"
                                "echo \"second $?\"; test -S s.sock && echo kept\n"
                                "kill $pid; wait $pid");
  // With --run true the second server would end by itself if it did start, so the script could not
  // hang on it.
  EXPECT_EQ(live.out, "listening\nsecond 1\nkept\n") << live.err;
  // rfind from position 0 can match only at the start, so this checks how the message begins. The
  // first server's messages are in err.txt and do not mix in.
  EXPECT_EQ(live.err.rfind("lumo serve: a server is listening on " + Path("s.sock").string() +
                               " already; stop it, or give another --socket",
                           0),
            0u)
      << live.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("s.sock"))));

  fs::create_directory(Path("folder"));
  lumo_test::WriteFileBytes(Path("file"), lumo_test::Bytes(10, 1));
  struct Case {
    const char* socket;
    const char* message;
  } cases[] = {
      {"folder", " is a folder; --socket names the socket file to make, such as "},
      {"file", " exists and is not a socket; remove it, or give another --socket"},
  };
  for (const Case& c : cases) {
    const RunResult refused =
        RunLumo(std::string("serve d.hdd --run true --socket ") + c.socket, dir_.path());
    EXPECT_EQ(refused.exitCode, 1) << c.socket;
    // The whole message is compared; for the folder it ends in a suggested path, folder/nbd.sock.
    EXPECT_EQ(refused.err,
              "lumo serve: " + Path(c.socket).string() + c.message +
                  (std::string(c.socket) == "folder" ? (Path("folder") / "nbd.sock").string() + "\n"
                                                     : std::string("\n")));
  }
  // A refusal must leave things as they were: no socket made in the folder, and the file's ten
  // bytes unchanged.
  EXPECT_TRUE(fs::is_empty(Path("folder")));
  EXPECT_EQ(lumo_test::ReadFileBytes(Path("file")), lumo_test::Bytes(10, 1));
}

}  // namespace
}  // namespace lumo_cli_test
