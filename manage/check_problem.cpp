/*
 * Tallies a check's problems by walking the list on each call, so the counts follow later changes
 * to the repaired flags.
 */
#include "manage/check_problem.h"

namespace lumo {

size_t CheckReport::Remaining(Severity severity) const {
  size_t count = 0;
  for (const Problem& problem : problems) {
    if (problem.severity == severity && !problem.repaired) ++count;
  }
  return count;
}

size_t CheckReport::Repaired() const {
  size_t count = 0;
  for (const Problem& problem : problems) count += problem.repaired ? 1 : 0;
  return count;
}

}  // namespace lumo
