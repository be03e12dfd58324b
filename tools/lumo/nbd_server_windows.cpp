/*
 * Builds the NBD serving entry points where nbdkit cannot run: both ways to start serving throw
 * Failure, and the remaining members only return fixed results.
 */
#include "tools/lumo/command.h"
#include "tools/lumo/nbd_server.h"

namespace lumo_cli {

int ServeOverNbd(const ServeRequest&) {
  throw Failure("serving over NBD needs nbdkit, which runs on Linux only");
}

struct BridgeServer::Running {};

BridgeServer::BridgeServer(const ServeRequest&) {
  throw Failure("serving over NBD needs nbdkit, which runs on Linux only");
}

BridgeServer::~BridgeServer() = default;

const std::string& BridgeServer::Uri() const {
  static const std::string none;
  return none;
}

bool BridgeServer::Stop(std::string*) { return true; }

}  // namespace lumo_cli
