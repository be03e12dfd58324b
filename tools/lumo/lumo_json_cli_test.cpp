// lumo --output=json as a script meets it: every command's summary, on real
// disks lumo made, and every failure's error object held to one table of
// required keys and their JSON types, with the exit code text mode gives.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

// Required keys per document: "a.b" reaches into an object, "a[].b" into
// every element of an array. Types: str, int, bool, arr, obj, null, joined
// by | where more than one is allowed.
struct Schema {
  const char* name;
  std::vector<const char*> keys;
};

const Schema kError = {
    "error", {"error:obj", "error.code:str|int|null", "error.message:str", "error.cause:str"}};

const Schema kSchemas[] = {
    {"create",
     {"path:str", "virtual-size:int", "sectors:int", "requested-sectors:int", "kind:str",
      "split:bool"}},
    {"import", {"path:str", "input:str", "bytes:int", "sectors:int", "at:int", "padded:bool"}},
    {"info",
     {"path:str",
      "format:str",
      "name:str",
      "virtual-size:int",
      "actual-size:int",
      "sectors:int",
      "logical-sector-size:int",
      "flags:int",
      "kind:str",
      "split:bool",
      "snapshot:str",
      "uid:str",
      "storages:arr",
      "storages[].image:str",
      "storages[].kind:str",
      "storages[].bytes:int",
      "chain:arr",
      "chain[].guid:str",
      "chain[].depth:int|null",
      "chain[].image:str|null",
      "chain[].opened:bool",
      "in-use:bool",
      "read-only:bool",
      "warnings:arr"}},
    {"map",
     {"virtual-size:int", "sectors:int", "ranges:arr", "ranges[].start:int", "ranges[].length:int",
      "ranges[].depth:int", "ranges[].present:bool", "ranges[].zero:bool", "ranges[].data:bool"}},
    {"check", {"check-ran:bool", "corruptions:int", "leaks:int", "repaired:int", "problems:arr"}},
    {"snapshot create", {"path:str", "guid:str"}},
    {"snapshot list",
     {"snapshots:arr", "snapshots[].guid:str", "snapshots[].parent:str", "snapshots[].opened:bool",
      "snapshots[].depth:int|null", "snapshots[].images:arr", "snapshots[].images[].image:str",
      "snapshots[].images[].present:bool", "snapshots[].images[].bytes:int"}},
    {"snapshot delete", {"path:str", "deleted:str"}},
    {"export", {"path:str", "output:str", "bytes:int", "sectors:int", "start:int"}},
    {"convert",
     {"source:str", "path:str", "virtual-size:int", "sectors:int", "source-sectors:int", "kind:str",
      "split:bool", "data-bytes:int"}},
    {"compact",
     {"path:str", "bytes-before:int", "bytes-after:int", "images:int", "blocks-dropped:int",
      "blocks-moved:int"}},
    {"serve", {"uri:str"}},
};

const Schema& SchemaOf(const std::string& name) {
  for (const Schema& schema : kSchemas) {
    if (name == schema.name) return schema;
  }
  ADD_FAILURE() << "no schema " << name;
  return kError;
}

// Checks the output file against `schema` with Python's json module; what is
// wrong, one problem a line, or empty. The document must be the whole output,
// on one line, and every path inside it absolute.
const char kChecker[] = R"(
import json, sys
text = open(sys.argv[1]).read()
keys = sys.argv[2:]
problems = []
if text.count('\n') != 1 or not text.endswith('\n'):
    problems.append('not one line: %r' % text)
try:
    doc = json.loads(text)
except ValueError as e:
    print('not JSON: %s: %r' % (e, text)); sys.exit(0)
names = {'str': str, 'int': int, 'bool': bool, 'arr': list, 'obj': dict, 'null': type(None)}
def fits(value, kinds):
    for kind in kinds.split('|'):
        if kind == 'int' and isinstance(value, bool): continue
        if isinstance(value, names[kind]): return True
    return False
def values(node, parts, where):
    if not parts: return [(where, node)]
    part, rest = parts[0], parts[1:]
    many = part.endswith('[]')
    name = part[:-2] if many else part
    if not isinstance(node, dict) or name not in node:
        problems.append('missing %s%s' % (where, name)); return []
    if not many: return values(node[name], rest, where + name + '.')
    found = []
    for i, item in enumerate(node[name]):
        found += values(item, rest, '%s%s[%d].' % (where, name, i))
    return found
for key in keys:
    path, kinds = key.rsplit(':', 1)
    for where, value in values(doc, path.split('.'), ''):
        if not fits(value, kinds): problems.append('%s is %r, not %s' % (where[:-1], value, kinds))
def paths(node, where):
    if isinstance(node, dict):
        for k, v in node.items():
            if k in ('path', 'image', 'source', 'input', 'output') and isinstance(v, str) \
                    and v not in ('-', '') and not v.startswith('/'):
                problems.append('%s%s is not absolute: %s' % (where, k, v))
            paths(v, where + k + '.')
    elif isinstance(node, list):
        for item in node: paths(item, where)
paths(doc, '')
print('\n'.join(problems))
)";

class LumoJson : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "check.py") << kChecker;
    std::ofstream(dir_ / "in.raw") << std::string(4096, 'x');
  }

  // Runs lumo with `arguments`; its standard output must fit `schema` and its
  // exit code be `exitCode`. Returns the output.
  std::string Expect(const std::string& arguments, const Schema& schema, int exitCode = 0) {
    const RunResult run = RunLumo(arguments + " >out.json", dir_.path());
    EXPECT_EQ(run.exitCode, exitCode) << arguments << "\n" << run.err;
    return Fits(schema, "lumo " + arguments);
  }

  // What the last command left in out.json, held to `schema`.
  std::string Fits(const Schema& schema, const std::string& what) {
    std::string command = "python3 check.py out.json";
    for (const char* key : schema.keys) command += " " + Quote(std::string(key));
    const RunResult checked = RunShell(command, dir_.path());
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_EQ(checked.out, "\n") << what << " against " << schema.name << ":\n" << checked.out;
    return RunShell("cat out.json", dir_.path()).out;
  }

  // A failure: the error object with `cause`, and the first line of the text.
  void ExpectError(const std::string& arguments, int exitCode, const std::string& cause,
                   const std::string& code = "") {
    const std::string out = Expect(arguments, kError, exitCode);
    EXPECT_NE(out.find("\"cause\":\"" + cause + "\""), std::string::npos) << arguments << out;
    if (!code.empty()) {
      EXPECT_NE(out.find("\"code\":" + code + ","), std::string::npos) << arguments << out;
    }
    const RunResult text = RunLumo(arguments, dir_.path());
    const std::string first = text.err.substr(0, text.err.find('\n'));
    EXPECT_NE(out.find("\"message\":\"" + first.substr(0, first.find('"'))), std::string::npos)
        << arguments << "\n"
        << out << "\n"
        << text.err;
  }

  bool HaveNbdkit() {
    const fs::path plugin =
        fs::path(LUMO_EXECUTABLE).parent_path() / ".." / "nbdkit" / "nbdkit-lumo-plugin.so";
    return RunShell("command -v nbdkit", dir_.path()).exitCode == 0 && fs::exists(plugin);
  }

  lumo_test::TempDir dir_;
};

TEST_F(LumoJson, EverySummaryFitsItsSchema) {
  Expect("create --output=json d.hdd --size 8M", SchemaOf("create"));
  Expect("import --output json d.hdd in.raw --at 2048", SchemaOf("import"));
  Expect("info --output=json d.hdd", SchemaOf("info"));
  Expect("map --output=json d.hdd", SchemaOf("map"));
  Expect("check --output=json d.hdd", SchemaOf("check"));
  Expect("snapshot create --output=json d.hdd", SchemaOf("snapshot create"));
  const std::string list = Expect("snapshot list d.hdd --output=json", SchemaOf("snapshot list"));
  Expect("info --output=json d.hdd", SchemaOf("info"));
  Expect("map --output=json d.hdd", SchemaOf("map"));
  Expect("export --output=json d.hdd out.raw --count 8", SchemaOf("export"));
  Expect("convert --output=json -q d.hdd c.hdd", SchemaOf("convert"));
  Expect("compact --output=json d.hdd", SchemaOf("compact"));
  const size_t at = list.find("\"guid\":\"") + 8;
  const std::string base = list.substr(at, list.find('"', at) - at);
  Expect("snapshot delete --output=json d.hdd " + Quote(base), SchemaOf("snapshot delete"));
  // A lone image is its own chain of one.
  Expect("info --output=json c.hdd/c.hdd.0.*.hds", SchemaOf("info"));
  if (HaveNbdkit()) {
    // The URI line, then a clean stop on SIGINT.
    const RunResult served = RunShell(
        "rm -f out.json; " + Quote(std::string(LUMO_EXECUTABLE)) +
            " serve --output=json d.hdd >out.json & pid=$!\n"
            "i=0; while [ ! -s out.json ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
            "kill -INT $pid; wait $pid",
        dir_.path());
    EXPECT_EQ(served.exitCode, 0) << served.err;
    Fits(SchemaOf("serve"), "lumo serve");
  }
}

TEST_F(LumoJson, FailuresAnswerWithTheErrorObjectAndTheTextModeExitCode) {
  ASSERT_EQ(RunLumo("create d.hdd --size 1M -q", dir_.path()).exitCode, 0);
  ExpectError("info --output=json missing.hdd", 1, "not-found");
  ExpectError("map --output=json d.hdd --bogus", 2, "bad-argument");
  ExpectError("info --output=text2 d.hdd --output json", 2, "bad-argument");
  ExpectError("nosuch --output=json", 2, "bad-argument");
  ExpectError("create --output=json d.hdd --size 1M", 1, "exists");
  ExpectError("create --output=json new.hdd --size 1KB", 2, "bad-argument");
  ExpectError("snapshot list --output=json missing.hdd", 1, "not-found");
  // check keeps its own exit codes: 1 is a check that could not run.
  ExpectError("check --output=json missing.hdd", 1, "not-found");
  ExpectError("check --output=json --bogus d.hdd", 1, "bad-argument");
  if (HaveNbdkit()) {
    // Writers are refused while the server holds the disk.
    const std::string lumo = Quote(std::string(LUMO_EXECUTABLE));
    const std::string held =
        "serve d.hdd --run " + Quote(lumo + " import --output=json d.hdd in.raw");
    const std::string out = Expect(held, kError, 1);
    EXPECT_NE(out.find("\"cause\":\"in-use\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"code\":32,"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace lumo_cli_test
