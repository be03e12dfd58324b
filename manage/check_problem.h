// One thing a check found wrong with a disk, and the tally of a whole check.
#ifndef ZARNLUMO_MANAGE_CHECK_PROBLEM_H_
#define ZARNLUMO_MANAGE_CHECK_PROBLEM_H_

#include <cstdint>
#include <string>
#include <vector>

namespace lumo {

enum class Severity {
  kCorruption,  // data may read wrong, or a part of the disk cannot be read or written
  kLeak,        // space in a file that nothing uses; the data is sound
  kNote,        // worth knowing and perhaps tidying, but neither damage nor waste
};

struct Problem {
  std::string image;  // UTF-8 path of the file concerned (an image or the descriptor)
  std::string kind;   // a stable name for scripts: "leaked-tail", "entry-overlap", ...
  int64_t block;      // the table entry concerned, or -1
  Severity severity;
  std::string text;  // what is wrong, in words
  bool repaired;
};

struct CheckReport {
  // False when the check could not run (a file could not be read); `failure`
  // says why. The problems found until then are kept.
  bool ran = true;
  std::string failure;
  std::vector<Problem> problems;

  // Problems left unrepaired, of each severity.
  size_t Remaining(Severity severity) const;
  size_t Repaired() const;
};

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_CHECK_PROBLEM_H_
