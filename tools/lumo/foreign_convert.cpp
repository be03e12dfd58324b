#include "tools/lumo/foreign_convert.h"

#include <cstdio>
#include <system_error>

#include "tools/lumo/command.h"
#include "tools/lumo/nbd_server.h"
#include "tools/lumo/path_text.h"

namespace lumo_cli {
namespace {

std::string Shown(const fs::path& path) { return PathToUtf8(path); }

// Makes the file's content and its name durable.
bool MakeDurable(const fs::path& file, std::string* problem) {
  for (const fs::path& path : {file, file.parent_path()}) {
    SystemFile handle;
    if (!handle.OpenForReading(path) || !handle.Sync()) {
      *problem = "making " + Shown(path) + " durable failed: " + SystemErrorText();
      return false;
    }
  }
  return true;
}

// What became of files a failed export began.
std::string RemoveBegun(const std::vector<fs::path>& files) {
  std::string left;
  for (const fs::path& file : files) {
    std::error_code error;
    fs::remove(file, error);
    if (fs::exists(file, error)) left += (left.empty() ? "" : ", ") + Shown(file);
  }
  if (left.empty()) return files.size() > 1 ? "the files begun were removed" : "it was removed";
  return "left behind and incomplete: " + left;
}

// qemu-img's progress ends in a carriage return: lumo's next line starts
// on a line of its own.
ChildResult RunQemuImg(const QemuImg& qemu, const std::vector<std::string>& args, bool progress,
                       const std::function<void()>& meanwhile = {}) {
  ChildResult result = qemu.Run(args, meanwhile);
  if (progress) std::fputc('\n', stderr);
  return result;
}

std::string QemuFailure(const ChildResult& result) {
  return "qemu-img convert failed (exit code " + std::to_string(result.exitCode) +
         "; its message is above)";
}

// Runs the copy the export asks for; false with the reason in `*problem`.
bool RunExport(const QemuImg& qemu, const ForeignExport& request, std::string* problem) {
  ServeRequest serve;
  serve.disk = request.disk;
  serve.readOnly = true;
  if (!request.backing.empty()) serve.ownImages = request.ownImages;
  BridgeServer server(serve);
  std::vector<std::string> args = {"convert"};
  if (request.progress) args.push_back("-p");
  args.insert(args.end(), {"-f", "raw", server.Uri(), "-O", request.format});
  if (!request.backing.empty()) args.insert(args.end(), {"-B", request.backing, "-F", "qcow2"});
  args.push_back(request.destination.string());
  // The file's data goes to the device while qemu-img still writes, so that
  // making it durable at the end waits for little.
  const ChildResult result =
      RunQemuImg(qemu, args, request.progress, [&] { StartWriteback(request.destination); });
  const bool stopped = server.Stop(problem);
  if (result.interrupted) {
    *problem = "cancelled by " + InterruptName();
    return false;
  }
  if (result.exitCode != 0) {
    *problem = QemuFailure(result);
    return false;
  }
  return stopped && MakeDurable(request.destination, problem);
}

}  // namespace

bool FillFromForeign(const QemuImg& qemu, const fs::path& source, const std::string& format,
                     const fs::path& inner, bool progress, std::string* problem) {
  try {
    ServeRequest serve;
    serve.disk = inner;
    BridgeServer server(serve);
    // Writes out of order, from as many coroutines as qemu-img allows: the
    // bundle takes new blocks in any order, and the copy takes about half
    // the time of the in-order default.
    std::vector<std::string> args = {"convert", "-n", "--target-is-zero", "-m", "16", "-W"};
    if (progress) args.push_back("-p");
    args.insert(args.end(), {"-f", format, source.string(), "-O", "raw", server.Uri()});
    const ChildResult result = RunQemuImg(qemu, args, progress);
    // qemu-img flushes the disk over NBD at its end, and fails when that
    // fails; stopping the server then closes the disk.
    std::string closing;
    const bool closed = server.Stop(&closing);
    if (result.interrupted) {
      *problem = "stopped";
      return false;
    }
    if (result.exitCode != 0) {
      *problem = QemuFailure(result);
      return false;
    }
    if (!closed) *problem = closing;
    return closed;
  } catch (const Failure& failure) {
    *problem = InterruptRequested() ? "stopped" : failure.what();
    return false;
  }
}

void ExportToForeign(const QemuImg& qemu, const ForeignExport& request) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(request.destination, error))) {
    throw Failure(Shown(request.destination) + " exists already; give a new file");
  }
  std::string problem;
  bool done = false;
  try {
    done = RunExport(qemu, request, &problem);
  } catch (const Failure& failure) {
    problem = failure.what();
  }
  if (done) return;
  if (!fs::exists(fs::symlink_status(request.destination, error))) {
    throw Failure(problem + "; nothing was written");
  }
  throw Failure(problem + "; " + Shown(request.destination) + ": " +
                RemoveBegun({request.destination}));
}

std::vector<ChainLevel> ChainUpTo(const std::vector<ChainLevel>& levels, const std::string& top) {
  std::string brokenAt;
  const std::vector<size_t> down = LevelsDownFrom(levels, top, &brokenAt);
  if (!brokenAt.empty()) {
    throw Failure("the snapshot chain is broken at " + brokenAt + "; \"lumo check\" tells more");
  }
  std::vector<ChainLevel> chain;
  for (auto level = down.rbegin(); level != down.rend(); ++level) chain.push_back(levels[*level]);
  return chain;
}

fs::path LevelFileName(const fs::path& destination, const std::string& guid) {
  std::string bare = guid;
  if (bare.size() > 2 && bare.front() == '{' && bare.back() == '}') {
    bare = bare.substr(1, bare.size() - 2);
  }
  const fs::path name = destination.filename();
  const std::string stem = name.extension() == ".qcow2" ? name.stem().string() : name.string();
  return destination.parent_path() / (stem + "." + bare + ".qcow2");
}

std::vector<fs::path> ExportChainToQcow2(const QemuImg& qemu, const std::vector<ChainLevel>& chain,
                                         const fs::path& destination, bool progress) {
  std::vector<fs::path> files;
  for (size_t k = 0; k < chain.size(); ++k) {
    files.push_back(k + 1 == chain.size() ? destination
                                          : LevelFileName(destination, chain[k].guid));
  }
  std::error_code error;
  for (const fs::path& file : files) {
    if (fs::exists(fs::symlink_status(file, error))) {
      throw Failure(Shown(file) + " exists already; nothing was written");
    }
  }
  std::vector<fs::path> begun;
  for (size_t k = 0; k < chain.size(); ++k) {
    if (chain[k].images.empty()) {
      throw Failure("the snapshot " + chain[k].guid + " names no image file; " +
                    (begun.empty() ? "nothing was written" : RemoveBegun(begun)));
    }
    ForeignExport level;
    level.disk = PathFromUtf8(chain[k].images[0].file);
    level.destination = files[k];
    level.format = "qcow2";
    level.progress = progress;
    if (k > 0) {
      level.backing = files[k - 1].filename().string();
      // qemu-img takes "name:rest" for a protocol; a name with a folder part
      // in front of its first colon is a file.
      if (level.backing.find(':') != std::string::npos) level.backing = "./" + level.backing;
      for (const lumo::SnapshotImageFile& image : chain[k].images) {
        level.ownImages.push_back(PathFromUtf8(image.file));
      }
    }
    begun.push_back(files[k]);
    try {
      ExportToForeign(qemu, level);
    } catch (const Failure& failure) {
      begun.pop_back();  // ExportToForeign removed it, or named what is left
      if (begun.empty()) throw;
      throw Failure(std::string(failure.what()) + "; the levels below: " + RemoveBegun(begun));
    }
  }
  return files;
}

}  // namespace lumo_cli
