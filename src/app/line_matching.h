// Which lines of one version of a text are the same lines in the next: a longest common
// subsequence of the two lists, found by Myers' difference algorithm. A rewrite of the
// configuration file uses it to give every line that stayed the line end it had.
//
// Pure function; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kt {

// Pairs (index in `before`, index in `after`) of equal lines kept from one to the other, in
// order. Lines that the two share at their start and end are always matched; between them, a
// longest common subsequence is matched when they differ in at most `mostEdits` lines, else none
// of them is (the work and memory grow with the square of the differences).
std::vector<std::pair<size_t, size_t>> matchLines(const std::vector<std::wstring>& before,
                                                  const std::vector<std::wstring>& after,
                                                  size_t mostEdits = 1000);

}  // namespace kt
