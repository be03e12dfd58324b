/*
 * Turns the words after `lumo serve` into a ServeRequest and passes it to ServeOverNbd, whose
 * result Run returns. Run parses the options and answers a request for help; ReadRequest then
 * checks values and combinations, probes the disk and fills the request. Its checks throw before
 * ServeOverNbd is entered, so a bad option value starts no server.
 */
#include <cstdio>
#include <string>

#include "tools/lumo/arguments.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_probe.h"
#include "tools/lumo/nbd_server.h"
#include "tools/lumo/output_format.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/sizes.h"

namespace lumo_cli {
namespace {

const char kHelp[] =
    "usage: lumo serve PATH [--socket FILE | --port N] [--read-only] [--raw] [--run CMD]\n"
    "                  [--discard=unmap|ignore] [--output=json]\n"
    "\n"
    "Serves the disk over NBD with nbdkit and lumo's nbdkit plugin, so that\n"
    "any NBD client (nbdcopy, qemu-img, nbdfuse, nbd-client) can read and\n"
    "write it. The server holds the disk for as long as it runs. Linux only.\n"
    "\n"
    "  --socket FILE  listen on this unix socket (a private one unless given);\n"
    "                 lumo removes it when the server stops, and replaces a\n"
    "                 stale one that no server listens on any more\n"
    "  --port N       listen on TCP port N of the loopback address\n"
    "  --read-only, -r  refuse writes\n"
    "  --raw          PATH is a raw disk: a plain file that lies in no bundle\n"
    "                 and is not named .hds is otherwise served read-only\n"
    "  --run CMD      run the shell command CMD with $uri naming the server;\n"
    "                 the server stops when CMD ends, and lumo exits with\n"
    "                 CMD's code. Without --run, lumo prints the URI and\n"
    "                 serves until Ctrl-C, SIGTERM or SIGHUP.\n"
    "  --discard=unmap  a client's trim (fstrim, blkdiscard, nbdcopy) frees the\n"
    "                 whole blocks no older snapshot holds and gives their\n"
    "                 space back; so may a zero request that allows it (the\n"
    "                 default)\n"
    "  --discard=ignore  trims succeed and change nothing; zeros are written\n"
    "  --output=json  the URI as one JSON line {\"uri\": ...}; a failure as\n"
    "                 an error object\n"
    "\n"
    "The server is nbdkit with nbdkit-lumo-plugin.so, looked for in\n"
    "<prefix>/lib/nbdkit/plugins beside an installed lumo, or in the build\n"
    "tree's tools/nbdkit (build the target nbdkit-lumo-plugin).\n";

// Options that are not given leave their ServeRequest fields at the defaults of that type, so a
// new option needs a sensible default there as well as a branch here.
ServeRequest ReadRequest(const ParsedArguments& parsed) {
  parsed.ExpectOperands({"PATH"});
  // Tested before the disk is probed, so that this mistake is reported whatever PATH names.
  if (parsed.Has("--socket") && parsed.Has("--port")) {
    throw UsageError("--socket and --port cannot both be given");
  }
  ServeRequest request;
  // Checked here, resolved by the plugin: the resolved name of a bundle whose
  // inner file is missing is no folder or file the plugin could resolve.
  const NamedDisk named = ProbeDisk(parsed.Operands()[0], parsed.Has("--raw"));
  // Made absolute so that the name still means the same file when it is read from another working
  // directory.
  request.disk = AbsolutePath(PathFromUtf8(parsed.Operands()[0]));
  if (parsed.Has("--socket"))
    request.socket = AbsolutePath(PathFromUtf8(*parsed.Value("--socket")));
  if (parsed.Has("--port")) {
    const uint64_t port = ParseUnsigned(*parsed.Value("--port"), "--port");
    // The range is checked on the 64-bit value, because the cast below would silently wrap: 65537
    // would become port 1.
    if (port == 0 || port > 65535) throw UsageError("--port takes a number from 1 to 65535");
    request.port = static_cast<uint16_t>(port);
  }
  request.readOnly = parsed.Has("--read-only");
  // A disk that may not be written is still served, with a note giving the reason. With
  // --read-only the user already asked for this, so no note appears. The note goes to stderr to
  // stay out of anything reading stdout.
  if (!request.readOnly && !named.use.writable) {
    std::fprintf(stderr, "lumo serve: %s; serving it read-only\n", named.use.reason.c_str());
    request.readOnly = true;
  }
  if (parsed.Has("--run")) request.run = *parsed.Value("--run");
  if (parsed.Has("--discard")) {
    const std::string discard = *parsed.Value("--discard");
    if (discard != "unmap" && discard != "ignore") {
      throw UsageError("--discard takes unmap or ignore");
    }
    // Reached only for one of the two accepted words, so false here means exactly "ignore".
    request.unmap = discard == "unmap";
  }
  request.json = ReadOutputFormat(parsed) == OutputFormat::kJson;
  return request;
}

int Run(const Arguments& args) {
  // Each entry gives the option's name, whether it takes a value, and its short form, empty where
  // there is none.
  const ParsedArguments parsed = ParseArguments(args, {{"--socket", true, ""},
                                                       {"--port", true, ""},
                                                       {"--read-only", false, "-r"},
                                                       {"--raw", false, ""},
                                                       {"--run", true, ""},
                                                       {"--discard", true, ""},
                                                       {"--output", true, ""}});
  // Comes before ReadRequest, which insists on a PATH, so that help can be asked for without
  // naming a disk.
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  return ServeOverNbd(ReadRequest(parsed));
}

}  // namespace

const Command kServeCommand = {"serve", "serve a disk over NBD (Linux only)", kHelp, Run};

}  // namespace lumo_cli
