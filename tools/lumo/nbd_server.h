// Serving a disk over NBD: nbdkit with our plugin, run as a child of lumo.
// Linux only; elsewhere ServeOverNbd throws Failure.
#ifndef ZARNLUMO_TOOLS_LUMO_NBD_SERVER_H_
#define ZARNLUMO_TOOLS_LUMO_NBD_SERVER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "tools/lumo/system.h"

namespace lumo_cli {

struct ServeRequest {
  fs::path disk;                   // the disk as named (folder or file), absolute
  std::optional<fs::path> socket;  // a unix socket to listen on
  std::optional<uint16_t> port;    // a TCP port on the loopback address
  bool readOnly = false;
  std::optional<std::string> run;  // a shell command given $uri
  bool json = false;               // the URI as a JSON object {"uri": ...}
  // Trims give freed blocks' space back (true, --discard=unmap) or do
  // nothing (--discard=ignore).
  bool unmap = true;
};

// Starts the server. With `run`, returns the command's exit code once it has
// ended (the server then stops); otherwise prints the URI on standard output
// (as JSON with `json`) and serves until SIGINT or SIGTERM, then stops the server, which closes the
// disk, and returns 0. Throws Failure when nbdkit or the plugin cannot be
// found or the server does not start.
int ServeOverNbd(const ServeRequest& request);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_NBD_SERVER_H_
