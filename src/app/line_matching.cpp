/*
 * Pairs equal lines of two lists. The shared start and end are paired directly, and only the
 * middle goes through Myers' forward search. Span hashes each middle line, so a full text
 * comparison happens only on equal hashes. Frontier keeps the furthest x per diagonal and a copy
 * for each step d, which the walk back reads to recover the pairs.
 */
#include "app/line_matching.h"

#include <algorithm>
#include <functional>

namespace kt {

namespace {

using Matches = std::vector<std::pair<size_t, size_t>>;

// The lines of one list between a common start and end, compared by hash first.
class Span {
  public:
    Span(const std::vector<std::wstring>& lines, size_t begin, size_t end)
        : lines_(lines), begin_(begin) {
        hashes_.reserve(end - begin);
        for (size_t i = begin; i < end; ++i) {
            hashes_.push_back(std::hash<std::wstring>()(lines[i]));
        }
    }
    long size() const { return static_cast<long>(hashes_.size()); }
    size_t at(long i) const { return begin_ + static_cast<size_t>(i); }
    bool same(long i, const Span& other, long j) const {
        return hashes_[static_cast<size_t>(i)] == other.hashes_[static_cast<size_t>(j)] &&
               lines_[at(i)] == other.lines_[other.at(j)];
    }

  private:
    const std::vector<std::wstring>& lines_;
    size_t begin_;
    std::vector<size_t> hashes_;
};

// The furthest x reached on each diagonal k, kept for every step d over k in [-d-1, d+1] so that
// the path can be walked back.
class Frontier {
  public:
    // Index k+offset_ maps diagonals -most-1..most+1 to 0..2*most+2. For example, most 2 gives 7
    // slots, with k -3 at 0 and k 3 at 6.
    explicit Frontier(long most) : offset_(most + 1), v_(static_cast<size_t>(2 * most + 3), 0) {}
    long& operator[](long k) { return v_[static_cast<size_t>(k + offset_)]; }
    void keep(long d) {
        // keep runs before step d writes, so trace_[d] holds what step d reads: the results of
        // step d-1, or zeros for d 0.
        const auto from = v_.begin() + (offset_ - d - 1);
        trace_.emplace_back(from, from + (2 * d + 3));
    }
    long kept(long d, long k) const {
        return trace_[static_cast<size_t>(d)][static_cast<size_t>(k + d + 1)];
    }

  private:
    long offset_;
    std::vector<long> v_;
    std::vector<std::vector<long>> trace_;
};

bool stepsDown(long d, long k, long left, long right) {
    // Tells whether diagonal k is reached by a move down from k+1 (same x) rather than right from
    // k-1 (x+1). Down is forced at k -d, forbidden at k d, and otherwise chosen when k+1 reached
    // further.
    return k == -d || (k != d && left < right);
}

// Myers' greedy forward search; false when the spans differ in more than `mostEdits` lines.
bool longestCommon(const Span& a, const Span& b, long mostEdits, Matches& out) {
    const long n = a.size();
    const long m = b.size();
    const long most = std::min(n + m, mostEdits);
    Frontier v(most);
    long found = -1;
    for (long d = 0; d <= most && found < 0; ++d) {
        v.keep(d);
        for (long k = -d; k <= d; k += 2) {
            long x = stepsDown(d, k, v[k - 1], v[k + 1]) ? v[k + 1] : v[k - 1] + 1;
            long y = x - k;
            while (x < n && y < m && a.same(x, b, y)) {
                ++x;
                ++y;
            }
            v[k] = x;
            if (x >= n && y >= m) {
                found = d;
                break;
            }
        }
    }
    // With too many differences, out stays unchanged, so only the shared start and end are paired.
    if (found < 0) {
        return false;
    }
    Matches reversed;
    long x = n;
    long y = m;
    for (long d = found; d >= 0; --d) {
        const long k = x - y;
        // Repeats the forward choice on the saved frontier to find the diagonal this point came
        // from.
        const long previousK = stepsDown(d, k, v.kept(d, k - 1), v.kept(d, k + 1)) ? k + 1 : k - 1;
        const long previousX = v.kept(d, previousK);
        const long previousY = previousX - previousK;
        // Pairs are collected from the end backwards. For example, from (4,4) with the previous
        // step ending at (2,1) by a move down, the loop adds (3,3) and then (2,2), and stops at x
        // 2.
        while (x > previousX && y > previousY) {
            --x;
            --y;
            reversed.emplace_back(a.at(x), b.at(y));
        }
        x = previousX;
        y = previousY;
    }
    out.insert(out.end(), reversed.rbegin(), reversed.rend());
    return true;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> matchLines(const std::vector<std::wstring>& before,
                                                  const std::vector<std::wstring>& after,
                                                  size_t mostEdits) {
    Matches matches;
    size_t start = 0;
    while (start < before.size() && start < after.size() && before[start] == after[start]) {
        matches.emplace_back(start, start);
        ++start;
    }
    size_t end = 0;
    // The limit counts only the lines left after the shared start, so no line lands in both. For
    // example, before {a,b} and after {a,b,b} give start 2 and end 0.
    while (end < before.size() - start && end < after.size() - start &&
           before[before.size() - 1 - end] == after[after.size() - 1 - end]) {
        ++end;
    }
    const Span a(before, start, before.size() - end);
    const Span b(after, start, after.size() - end);
    if (a.size() > 0 && b.size() > 0) {
        longestCommon(a, b, static_cast<long>(mostEdits), matches);
    }
    // The shared end is appended last in ascending order, which keeps the whole list sorted.
    for (size_t i = end; i > 0; --i) {
        matches.emplace_back(before.size() - i, after.size() - i);
    }
    return matches;
}

}  // namespace kt
