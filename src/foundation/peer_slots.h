// Places for peers that have connected but not yet shown what they are (a TLS set-up under way, a
// server that has not logged in), bounded in all, per address prefix (address_prefix.h) and per
// address. A newcomer that would pass a bound takes the place of a holder within that bound that
// has not yet shown what it is, as OpenSSH's MaxStartups drops early, whether that holder has
// sent anything or not: a byte proves nothing, and a real peer may be slow to answer (a hello on
// its way over a slow link).
//
// Who gives way: the holder of the prefix that holds the most places within the bound, then of
// the address that holds the most there, the oldest among equals, the newcomer counted for its
// own prefix and address (which go first among equals). Never one of a prefix that holds fewer
// places than the newcomer's own, nor, within the newcomer's prefix, one of an address that holds
// fewer than the newcomer's own address: a crowd, however fast it reconnects and however many
// prefixes it spreads over, only ever pushes out its own members, and a peer alone on its prefix
// keeps its place (until its owner's own deadline) while others hold more. Only when no holder
// within the bound may give way is the newcomer refused.
//
// A holder that has shown what it is (settled: its server logged in) still counts against the
// bounds per prefix and per address, never against the bound in all (the owner bounds settled
// holders itself), and is never ended.
//
// Threads: none of its own and no lock; the owner serialises every call.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace kt {

class PeerSlots {
  public:
    static constexpr size_t kNoBound = std::numeric_limits<size_t>::max();

    struct Limits {
        size_t inAll = kNoBound;       // unsettled holders
        size_t perPrefix = kNoBound;   // holders with addresses of one prefix, settled or not
        size_t perAddress = kNoBound;  // holders with one address, settled or not
    };
    enum class Bound { none, inAll, perPrefix, perAddress };

    struct Decision {
        bool admit = false;
        std::optional<uint64_t> end;  // admitted once this holder's place is given up
        Bound reached = Bound::none;  // the narrowest bound the newcomer would have passed
    };

    explicit PeerSlots(const Limits& limits) : limits_(limits) {}

    const Limits& limits() const { return limits_; }

    // Whether a newcomer from `address` (a numeric host text) fits, and whose place it takes.
    Decision decide(const wxString& address) const;

    // A newcomer admitted under `id` (unique among the holders), the newest holder.
    void add(uint64_t id, const wxString& address);
    // The holder has shown what it is.
    void settle(uint64_t id);
    // The holder is gone or going; unknown ids are ignored.
    void remove(uint64_t id);

    bool contains(uint64_t id) const;
    bool isSettled(uint64_t id) const;
    size_t settledCount() const;
    size_t unsettledCount() const;
    // Every holder, oldest first.
    std::vector<uint64_t> ids() const;

  private:
    struct Holder {
        uint64_t id;
        wxString address;
        wxString prefix;
        bool settled;
    };

    const Holder* find(uint64_t id) const;

    Limits limits_;
    std::vector<Holder> holders_;  // oldest first
};

}  // namespace kt
