// Serving a disk over NBD: nbdkit with our plugin, run as a child of lumo.
// Linux only; elsewhere ServeOverNbd throws Failure.
#ifndef ZARNLUMO_TOOLS_LUMO_NBD_SERVER_H_
#define ZARNLUMO_TOOLS_LUMO_NBD_SERVER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  // Extents show only these image files' blocks as data (a snapshot's change
  // against its parent); empty: every block any image holds.
  std::vector<fs::path> ownImages;
};

// Starts the server. With `run`, returns the command's exit code once it has
// ended (the server then stops); otherwise prints the URI on standard output
// (as JSON with `json`) and serves until SIGINT or SIGTERM, then stops the server, which closes the
// disk, and returns 0. Throws Failure when nbdkit or the plugin cannot be
// found or the server does not start.
int ServeOverNbd(const ServeRequest& request);

// A server for lumo's own use, the bridge between a disk and a program that
// speaks NBD (qemu-img): on a unix socket in a private folder (mode 0700),
// accepting connections once constructed. Throws Failure when it does not
// start (the reason nbdkit gave in the message) or a stop request comes
// first. `socket`, `port`, `run` and `json` of the request are not used.
class BridgeServer {
 public:
  explicit BridgeServer(const ServeRequest& request);
  // Stops the server if Stop was not called.
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // nbd+unix:///?socket=...
  const std::string& Uri() const;
  // Stops the server, which closes the disk and writes back what its images
  // hold in memory; false with the reason when it did not end cleanly.
  bool Stop(std::string* problem);

 private:
  struct Running;
  std::unique_ptr<Running> running_;
};

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_NBD_SERVER_H_
