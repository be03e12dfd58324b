#include "tools/lumo/command.h"
#include "tools/lumo/nbd_server.h"

namespace lumo_cli {

int ServeOverNbd(const ServeRequest&) {
  throw Failure("serving over NBD needs nbdkit, which runs on Linux only");
}

}  // namespace lumo_cli
