// Progress of a long command on standard error: a redrawn bar with rate and
// time left on a terminal, a line at every tenth where asked for without
// one, or nothing; never for work done within the first second.
#ifndef ZARNLUMO_TOOLS_LUMO_PROGRESS_H_
#define ZARNLUMO_TOOLS_LUMO_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lumo_cli {

enum class ProgressStyle { kBar, kPlain, kNone };

// A bar on a terminal, plain lines elsewhere only when `asked` (--progress),
// nothing when `quiet`.
ProgressStyle ChooseProgressStyle(bool quiet, bool asked, bool terminal);
bool StandardErrorIsTerminal();

// "0:07", "12:34", "1:02:03"; "--:--" when unknown (negative, not finite).
std::string FormatDuration(double seconds);
// "512 B/s", "12.3 MiB/s"; "-" when unknown.
std::string FormatRate(double bytesPerSecond);
// One redraw of the bar: "export [#####.....]  42%  12.3 MiB/s  0:05 left";
// without `timed`, the percentage alone.
std::string FormatBarLine(const std::string& label, unsigned percent, double bytesPerSecond,
                          double secondsLeft, int barWidth, bool timed = true);

class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  // A total not known in advance (standard input): the bytes so far and the
  // rate are shown instead of a share.
  static constexpr uint64_t kUnknownTotal = UINT64_MAX;
  // Nothing is shown before this much time has passed, so quick work stays
  // silent.
  static constexpr Clock::duration kHoldBack = std::chrono::seconds(1);

  // `timed`: the bar shows rate and time left; off where the bytes counted
  // are not bytes moved (an expanding disk's creation writes only tables).
  Progress(std::string label, uint64_t totalBytes, ProgressStyle style, std::FILE* out = stderr,
           bool timed = true, Clock::duration holdBack = kHoldBack);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  void Update(uint64_t doneBytes);
  void UpdatePercent(unsigned percent);
  // Shows completion and ends the line.
  void Finish();
  // Ends a bar's line where it stands (after a failure or interruption).
  void Stop();

 private:
  void Draw(unsigned percent, bool force);
  void DrawCount(bool force);
  bool HeldBack(Clock::time_point now) const;
  // "import: 1.50 GiB, 120.3 MiB/s"
  std::string CountLine() const;

  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  ProgressStyle style_;
  std::FILE* out_;
  bool timed_;
  Clock::duration holdBack_;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  int lastShown_ = -1;
  bool lineOpen_ = false;
  bool ended_ = false;
};

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_PROGRESS_H_
