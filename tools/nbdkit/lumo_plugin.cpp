// nbdkit-lumo-plugin: serves one disk over NBD. The server holds one disk
// object for its whole life, shared by every connection, and runs their
// requests at once on it; a flush on one connection covers what all of them
// wrote, since it syncs every image of that one disk.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "tools/lumo/path_text.h"
#include "tools/nbdkit/served_disk.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

std::string g_path;  // absolute: the server changes directory before serving
// nbdkit's -r is not told to plugins before they open the disk: readonly=true
// asks for a disk opened for reading alone, which other readers can share.
bool g_readOnly = false;
std::unique_ptr<lumo_nbd::ServedDisk> g_disk;
// discard=ignore: trims are taken and do nothing, and zeros are never
// trimmed, so the images keep every block they have.
bool g_ignoreDiscard = false;
// own-image=PATH, repeated: extents count only these images' blocks, and the
// rest is a hole whose content the client must read (its own backing file
// holds it), so that a client copies one snapshot's change.
std::vector<std::string> g_ownImages;

int Report(const lumo::Status& failure) {
  nbdkit_error("%s", failure.message().c_str());
  nbdkit_set_error(lumo_nbd::ErrnoForCode(failure.code()));
  return -1;
}

int Config(const char* key, const char* value) {
  if (std::string(key) == "readonly") {
    const int parsed = nbdkit_parse_bool(value);
    if (parsed == -1) return -1;
    g_readOnly = parsed == 1;
    return 0;
  }
  if (std::string(key) == "discard") {
    if (std::string(value) != "unmap" && std::string(value) != "ignore") {
      nbdkit_error("discard=%s: give discard=unmap or discard=ignore", value);
      return -1;
    }
    g_ignoreDiscard = std::string(value) == "ignore";
    return 0;
  }
  if (std::string(key) == "own-image") {
    try {
      g_ownImages.push_back(
          lumo_cli::PathToUtf8(lumo_cli::AbsolutePath(lumo_cli::PathFromUtf8(value))));
    } catch (const std::exception& error) {
      nbdkit_error("%s", error.what());
      return -1;
    }
    return 0;
  }
  if (std::string(key) != "disk") {
    nbdkit_error("unknown parameter '%s'", key);
    return -1;
  }
  if (!g_path.empty()) {
    nbdkit_error("disk given twice");
    return -1;
  }
  try {
    g_path = lumo_cli::PathToUtf8(lumo_cli::ResolveDiskPath(value));
  } catch (const std::exception& error) {
    nbdkit_error("%s", error.what());
    return -1;
  }
  return 0;
}

int ConfigComplete() {
  if (g_path.empty()) {
    nbdkit_error("name the disk to serve: disk=PATH");
    return -1;
  }
  return 0;
}

// Opened before serving, so that a disk in use or a damaged image stops the
// server at start instead of failing its first request.
int GetReady() {
  try {
    g_disk.reset(new lumo_nbd::ServedDisk);
    const lumo::Status failure = g_disk->Open(g_path, g_readOnly);
    if (!failure.ok()) {
      g_disk.reset();
      return Report(failure);
    }
    if (!g_ownImages.empty()) g_disk->CountOnlyImages(g_ownImages);
  } catch (const std::bad_alloc&) {
    g_disk.reset();
    nbdkit_error("out of memory opening %s", g_path.c_str());
    return -1;
  }
  return 0;
}

void Cleanup() {
  if (g_disk == nullptr) return;
  const lumo::Status failure = g_disk->Close();
  if (!failure.ok()) Report(failure);
  g_disk.reset();
}

// Connections share the one disk; the handle only has to be non-null.
void* OpenConnection(int /*readonly*/) { return g_disk.get(); }

int64_t GetSize(void*) { return static_cast<int64_t>(g_disk->SizeInBytes()); }

int CanWrite(void*) { return g_disk->Writable() ? 1 : 0; }

// True while every connection shares g_disk: see the top of this file.
int CanMultiConn(void*) { return 1; }

// A write with FUA syncs the images it touched, not the whole disk.
int CanFua(void*) { return NBDKIT_FUA_NATIVE; }

// Clients cap their requests well below 4 GiB anyway; a bound they can plan
// with keeps one request from holding the disk for long.
constexpr uint32_t kMaximumRequest = 32u << 20;

int BlockSize(void*, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
  *minimum = g_disk->SectorSize();
  *preferred = g_disk->SectorSize();
  *maximum = kMaximumRequest;
  return 0;
}

// Runs one request; a failure, out of memory included, reaches the client
// as an errno. With `refusalIsAnswer`, a kNotSupportedCode failure (a fast
// zero that would write) is an answer, not a fault: the client writes
// instead, and the log stays quiet.
template <typename Call>
int Answer(Call call, bool refusalIsAnswer = false) {
  lumo::Status failure;
  try {
    failure = call();
    if (failure.ok()) return 0;
  } catch (const std::bad_alloc&) {
    failure = lumo::Status::Error(lumo_nbd::kOutOfMemoryCode, "out of memory");
  }
  if (refusalIsAnswer && failure.code() == lumo::kNotSupportedCode) {
    nbdkit_set_error(ENOTSUP);
    return -1;
  }
  return Report(failure);
}

int Pread(void*, void* buffer, uint32_t count, uint64_t offset, uint32_t /*flags*/) {
  return Answer([&] { return g_disk->Read(buffer, count, offset); });
}

int Pwrite(void*, const void* buffer, uint32_t count, uint64_t offset, uint32_t flags) {
  const bool durable = (flags & NBDKIT_FLAG_FUA) != 0;
  return Answer([&] { return g_disk->Write(buffer, count, offset, durable); });
}

int Flush(void*, uint32_t /*flags*/) {
  return Answer([&] { return g_disk->Flush(); });
}

// Read-only serving offers none of these: they change the disk.
int CanTrim(void*) { return g_disk->Writable() ? 1 : 0; }

int CanZero(void*) { return g_disk->Writable() ? 1 : 0; }

// Answered honestly: a fast zero that would write is refused (ENOTSUP).
int CanFastZero(void*) { return g_disk->Writable() ? 1 : 0; }

// Makes a change durable before the reply when the client asks.
lumo::Status FlushIfAsked(const lumo::Status& done, uint32_t flags) {
  if (!done.ok() || !(flags & NBDKIT_FLAG_FUA)) return done;
  return g_disk->Flush();
}

int Trim(void*, uint32_t count, uint64_t offset, uint32_t flags) {
  if (g_ignoreDiscard) return 0;
  return Answer([&] { return FlushIfAsked(g_disk->Trim(count, offset), flags); });
}

int Zero(void*, uint32_t count, uint64_t offset, uint32_t flags) {
  const bool mayTrim = (flags & NBDKIT_FLAG_MAY_TRIM) && !g_ignoreDiscard;
  const bool fast = (flags & NBDKIT_FLAG_FAST_ZERO) != 0;
  return Answer([&] { return FlushIfAsked(g_disk->Zero(count, offset, mayTrim, fast), flags); },
                fast);
}

int CanExtents(void*) { return 1; }

// Holes where no image of the chain holds a block: they read as zeros.
int Extents(void*, uint32_t count, uint64_t offset, uint32_t flags, nbdkit_extents* extents) {
  // Each of the server's threads keeps its list's room between requests.
  thread_local std::vector<lumo_nbd::Extent> found;
  const bool firstOnly = (flags & NBDKIT_FLAG_REQ_ONE) != 0;
  if (Answer([&] { return g_disk->Map(count, offset, firstOnly, &found); }) != 0) {
    return -1;
  }
  for (const lumo_nbd::Extent& extent : found) {
    const uint32_t hole =
        g_ownImages.empty() ? NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO : NBDKIT_EXTENT_HOLE;
    const uint32_t type = extent.allocated ? 0 : hole;
    if (nbdkit_add_extent(extents, extent.offset, extent.length, type) == -1) return -1;
  }
  return 0;
}

nbdkit_plugin MakePlugin() {
  nbdkit_plugin plugin = {};
  plugin.name = "lumo";
  plugin.longname = "ZarnLumo disk server";
  plugin.version = "1.0";
  plugin.description =
      "Serves a disk of the Parallels format: a bundle folder, its inner file, one of its "
      ".hds image files (that snapshot) or a lone image file.";
  plugin.config = Config;
  plugin.config_complete = ConfigComplete;
  plugin.config_help =
      "disk=PATH       the disk: bundle folder, inner file, a .hds of one snapshot, or a lone "
      "image\n"
      "readonly=true   open the disk for reading alone, so that other readers can share it\n"
      "discard=unmap   trims give the space of freed blocks back (the default)\n"
      "discard=ignore  trims succeed and change nothing\n"
      "own-image=PATH  (repeatable) extents show only this image file's blocks as data, the\n"
      "                rest as holes to read: the opened snapshot's change against its parent";
  plugin.magic_config_key = "disk";
  plugin.get_ready = GetReady;
  plugin.cleanup = Cleanup;
  plugin.open = OpenConnection;
  plugin.get_size = GetSize;
  plugin.block_size = BlockSize;
  plugin.can_write = CanWrite;
  plugin.can_multi_conn = CanMultiConn;
  plugin.can_fua = CanFua;
  plugin.pread = Pread;
  plugin.pwrite = Pwrite;
  plugin.flush = Flush;
  plugin.can_trim = CanTrim;
  plugin.can_zero = CanZero;
  plugin.can_fast_zero = CanFastZero;
  plugin.trim = Trim;
  plugin.zero = Zero;
  plugin.can_extents = CanExtents;
  plugin.extents = Extents;
  plugin.errno_is_preserved = 0;
  return plugin;
}

nbdkit_plugin g_plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(g_plugin)
