// Places for peers that have connected but not yet shown what they are (a TLS set-up under way, a
// server that has not logged in), bounded in all, per address prefix (address_prefix.h) and per
// address. A newcomer that would pass a bound takes the place of a holder within that bound that
// has received nothing so far, as OpenSSH's MaxStartups drops early: a crowd of silent peers
// cannot keep a real peer out, since a real peer answers at once and so is silent for a moment
// only. Only when no holder within the bound is silent is the newcomer refused.
//
// Which silent holder gives way (Choice): the oldest one; or, against a crowd that reconnects as
// fast as it is ended (and so, within a few milliseconds, makes the real peer the oldest holder
// before it has had time to answer), the oldest silent one of the address that holds the most
// places within the bound, the newcomer counted as already in. A newcomer from a busy address
// then ends one of its own address's holders, and a lone address's holder is ended only when no
// address holds more.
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
#include <functional>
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
    enum class Choice { oldestSilent, busiestAddressFirst };

    struct Decision {
        bool admit = false;
        std::optional<uint64_t> end;  // admitted once this holder's place is given up
        Bound reached = Bound::none;  // the narrowest bound the newcomer would have passed
    };

    explicit PeerSlots(const Limits& limits, Choice choice = Choice::oldestSilent)
        : limits_(limits), choice_(choice) {}

    const Limits& limits() const { return limits_; }

    // Whether a newcomer from `address` (a numeric host text) fits, and whose place it takes.
    // `isSilent` is asked of the holders within the reached bound that could give way, in the
    // order of the choice, until one is.
    Decision decide(const wxString& address, const std::function<bool(uint64_t)>& isSilent) const;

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

  private:
    struct Holder {
        uint64_t id;
        wxString address;
        wxString prefix;
        bool settled;
    };

    const Holder* find(uint64_t id) const;
    // The holders within the bound that may give way, in the order they are offered.
    std::vector<const Holder*> candidates(const wxString& newcomer,
                                          const std::function<bool(const Holder&)>& within) const;

    Limits limits_;
    Choice choice_;
    std::vector<Holder> holders_;  // oldest first
};

}  // namespace kt
