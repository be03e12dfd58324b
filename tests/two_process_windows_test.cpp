// Creation over a disk that a second host process holds, on Windows (under
// Wine): the same rule as the POSIX two-process tests, with the system's
// own share modes between the processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "ZarnLumo.h"
#include "platform/platform.h"
#include "tests/error_cell_guard.h"
#include "tests/fixture.h"

namespace lumo_test {
namespace {

constexpr uint64_t kDiskSectors = 32768;  // 16 MiB

// tests/disk_holder.c, built beside this program.
std::wstring HolderProgram() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"disk_holder.exe";
}

// A second process holding a disk until its standard input ends.
class HolderProcess {
 public:
  HolderProcess(const std::wstring& arguments, const fs::path& out) : out_(out) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&readEnd, &in_, &inherit, 0)) return;
    SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
    HANDLE output =
        CreateFileW(out.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = readEnd;
    startup.hStdOutput = output;
    startup.hStdError = output;
    std::wstring line = L"\"" + HolderProgram() + L"\" " + arguments;
    started_ = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                              &startup, &process_) != FALSE;
    CloseHandle(readEnd);
    CloseHandle(output);
  }
  ~HolderProcess() { Release(); }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  bool started() const { return started_; }
  std::string Output() const {
    std::ifstream file(out_);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }
  bool WaitToSay(const std::string& text) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Ends its input and returns its exit code.
  DWORD Release() {
    if (!started_) return ~0u;
    CloseHandle(in_);
    WaitForSingleObject(process_.hProcess, INFINITE);
    DWORD code = ~0u;
    GetExitCodeProcess(process_.hProcess, &code);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
    started_ = false;
    return code;
  }

 private:
  fs::path out_;
  HANDLE in_ = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION process_ = {};
  bool started_ = false;
};

std::map<std::string, Bytes> BundleFiles(const fs::path& bundle) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::directory_iterator(bundle)) {
    files[entry.path().filename().string()] = ReadFileBytes(entry.path());
  }
  return files;
}

int32_t Create(const WString& inner, uint64_t sectors) {
  return CreateLumoFile(reinterpret_cast<const LumoPathChar*>(inner.c_str()), nullptr, sectors, 0,
                        0, nullptr, nullptr, nullptr);
}

// A host that has only opened the disk holds its descriptor; one that wrote
// holds the image too. Creation over it is refused as a disk in use and
// changes no byte; once the holder is gone it goes ahead.
TEST(TwoProcessesWindows, CreationOverADiskInUseIsRefusedAndChangesNothing) {
  struct Case {
    const char* what;
    std::wstring arguments;
    const char* says;
  } cases[] = {{"opened", L"", "open"}, {"written", L" write 4096 2048 5", "wrote"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir / "d.hdd");
    const fs::path innerPath = dir / "d.hdd" / "d.hdd";
    const WString inner = ToWide(innerPath);
    ASSERT_EQ(Create(inner, kDiskSectors), 1);
    HolderProcess holder(L"\"" + innerPath.wstring() + L"\"" + c.arguments, dir / "holder.out");
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(holder.WaitToSay(c.says)) << holder.Output();
    const auto before = BundleFiles(dir / "d.hdd");

    int32_t cell = 0;
    lumo_test::ErrorCellGuard registered(&cell);
    EXPECT_EQ(Create(inner, 2 * kDiskSectors), 0);
    EXPECT_EQ(cell, static_cast<int32_t>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(BundleFiles(dir / "d.hdd") == before) << "the bundle changed";
    EXPECT_EQ(holder.Release(), 0u) << holder.Output();
    EXPECT_EQ(Create(inner, 2 * kDiskSectors), 1);

    LumoIOObject* disk =
        CreateLumoIOObject(reinterpret_cast<const LumoPathChar*>(inner.c_str()), nullptr);
    ASSERT_NE(disk, nullptr);
    IODiskInfo info;
    ASSERT_EQ(disk->slots->GetDiskInfo(disk, &info), 1u);
    uint64_t sectors = 0;
    std::memcpy(&sectors, &info.totalSectors, sizeof sectors);
    EXPECT_EQ(sectors, 2 * kDiskSectors);
    disk->slots->Destroy(disk, 1);
  }
}

}  // namespace
}  // namespace lumo_test
