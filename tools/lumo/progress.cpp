/*
 * Turns byte counts into progress output in one of three styles, working from the bytes done, the
 * start time, the last draw and the last value shown. Update picks the path by the total: a known
 * one goes through Draw as a percentage, an unknown one through DrawCount as a running count. Both
 * drop calls made after the end or inside the hold-back, and thin out the rest. Finish forces a
 * last drawing and then calls Stop, which ends an open bar line and silences the object for good.
 */
#include "tools/lumo/progress.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tools/lumo/sizes.h"
#include "tools/lumo/system.h"

namespace lumo_cli {
namespace {

constexpr int kBarWidth = 30;
// A terminal is redrawn at most this often, so that a fast copy does not
// spend its time drawing.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Without a terminal and without a known total, a line per this many bytes.
constexpr uint64_t kCountLineBytes = 1ull << 30;

}  // namespace

ProgressStyle ChooseProgressStyle(bool quiet, bool asked, bool terminal) {
  if (quiet) return ProgressStyle::kNone;
  if (terminal) return ProgressStyle::kBar;
  return asked ? ProgressStyle::kPlain : ProgressStyle::kNone;
}

bool StandardErrorIsTerminal() { return IsTerminal(stderr); }

std::string FormatDuration(double seconds) {
  // 359999 seconds is 99:59:59, the longest time shown. Values that are not finite must be caught
  // before lround, which has no meaningful result for them.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 359999) return "--:--";
  // Rounding comes before the choice of form, so 3599.6 prints as "1:00:00" and not as "60:00".
  const long total = static_cast<long>(std::lround(seconds));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

std::string FormatRate(double bytesPerSecond) {
  if (!std::isfinite(bytesPerSecond) || bytesPerSecond <= 0) return "-";
  static const char* const kUnits[] = {"B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s"};
  int unit = 0;
  // The unit stops at TiB/s, the last entry of the table, however large the number stays.
  while (bytesPerSecond >= 1024 && unit < 4) {
    bytesPerSecond /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytesPerSecond, kUnits[unit]);
  return text;
}

std::string FormatBarLine(const std::string& label, unsigned percent, double bytesPerSecond,
                          double secondsLeft, int barWidth, bool timed) {
  if (percent > 100) percent = 100;
  // Rounds down, so the bar is full only at 100: 99% of 30 cells fills 29.
  const int filled = static_cast<int>(percent * static_cast<unsigned>(barWidth) / 100);
  std::string line = label + " [";
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(barWidth - filled), '.');
  char tail[96];
  if (!timed) {
    std::snprintf(tail, sizeof tail, "] %3u%%", percent);
    return line + tail;
  }
  std::snprintf(tail, sizeof tail, "] %3u%%  %s  %s left", percent,
                FormatRate(bytesPerSecond).c_str(), FormatDuration(secondsLeft).c_str());
  return line + tail;
}

Progress::Progress(std::string label, uint64_t totalBytes, ProgressStyle style, std::FILE* out,
                   bool timed, Clock::duration holdBack)
    : label_(std::move(label)),
      total_(totalBytes),
      style_(style),
      out_(out),
      timed_(timed),
      holdBack_(holdBack),
      start_(Clock::now()),
      lastDraw_(start_) {}

// Until something was shown, work younger than the hold-back stays silent,
// its completion too.
bool Progress::HeldBack(Clock::time_point now) const {
  // The counting bar leaves lastShown_ at -1, so there lineOpen_ is the sign that something was
  // shown.
  return lastShown_ < 0 && !lineOpen_ && now - start_ < holdBack_;
}

Progress::~Progress() { Stop(); }

void Progress::Update(uint64_t doneBytes) {
  if (total_ == kUnknownTotal) {
    done_ = doneBytes;
    DrawCount(false);
    return;
  }
  // Draw subtracts done_ from total_ in unsigned arithmetic, which would wrap if done_ were
  // larger.
  done_ = doneBytes > total_ ? total_ : doneBytes;
  const unsigned percent =
      total_ == 0
          ? 100
          : static_cast<unsigned>(static_cast<double>(done_) * 100 / static_cast<double>(total_));
  Draw(percent, false);
}

void Progress::UpdatePercent(unsigned percent) {
  if (percent > 100) percent = 100;
  // Needs a known total, since the share is turned into bytes for Update to work from.
  Update(static_cast<uint64_t>(static_cast<double>(total_) * percent / 100));
}

void Progress::Finish() {
  if (ended_) return;
  if (total_ == kUnknownTotal) {
    DrawCount(true);
    Stop();
    return;
  }
  done_ = total_;
  // Must come before Stop, since Draw ignores calls once ended_ is set.
  Draw(100, true);
  Stop();
}

void Progress::Stop() {
  // The first call wins; the destructor calls Stop again, and a second newline would be written
  // without this.
  if (ended_) return;
  ended_ = true;
  if (lineOpen_) {
    std::fputc('\n', out_);
    lineOpen_ = false;
  }
  std::fflush(out_);
}

void Progress::Draw(unsigned percent, bool force) {
  if (ended_ || HeldBack(Clock::now())) return;
  switch (style_) {
    case ProgressStyle::kNone:
      return;
    case ProgressStyle::kPlain: {
      // Every tenth passed gets its line, even when one update leaps several.
      const int tenth = static_cast<int>(percent / 10) * 10;
      if (tenth <= lastShown_ || (tenth == 0 && !force)) return;
      // lastShown_ starts at -1, so the maximum lifts the first line from 9 to 10. After the line
      // for 10, an update at 42% gives tenth 40 and prints 20, 30 and 40.
      for (int shown = std::max(lastShown_ + 10, tenth == 0 ? 0 : 10); shown <= tenth;
           shown += 10) {
        std::fprintf(out_, "%s: %d%%\n", label_.c_str(), shown);
      }
      lastShown_ = tenth;
      std::fflush(out_);
      return;
    }
    case ProgressStyle::kBar: {
      const Clock::time_point now = Clock::now();
      // The first drawing is exempt from the interval, and so is the forced one at the end.
      if (!force && lastShown_ >= 0 && now - lastDraw_ < kRedrawInterval) return;
      lastDraw_ = now;
      lastShown_ = static_cast<int>(percent);
      const double elapsed = std::chrono::duration<double>(now - start_).count();
      const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
      // Without a rate the -1 makes FormatDuration print "--:--".
      const double left = rate > 0 ? static_cast<double>(total_ - done_) / rate : -1;
      // Trailing spaces wipe what a longer earlier line left.
      std::fprintf(out_, "\r%s    ",
                   FormatBarLine(label_, percent, rate, left, kBarWidth, timed_).c_str());
      std::fflush(out_);
      lineOpen_ = true;
      return;
    }
  }
}

std::string Progress::CountLine() const {
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
  return label_ + ": " + FormatBytes(done_) + ", " + FormatRate(rate);
}

void Progress::DrawCount(bool force) {
  if (ended_ || style_ == ProgressStyle::kNone || HeldBack(Clock::now())) return;
  if (style_ == ProgressStyle::kPlain) {
    // Here lastShown_ holds whole GiB, not a percentage. A leap over several marks gives one line,
    // because the line states the actual count.
    const int mark = static_cast<int>(done_ / kCountLineBytes);
    if (!force && (mark == 0 || mark <= lastShown_)) return;
    lastShown_ = mark;
    std::fprintf(out_, "%s\n", CountLine().c_str());
    std::fflush(out_);
    return;
  }
  const Clock::time_point now = Clock::now();
  if (!force && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  std::fprintf(out_, "\r%s    ", CountLine().c_str());
  std::fflush(out_);
  lineOpen_ = true;
}

}  // namespace lumo_cli
