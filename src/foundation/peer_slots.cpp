#include "foundation/peer_slots.h"

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

#include "foundation/address_prefix.h"

namespace kt {

PeerSlots::Decision PeerSlots::decide(const wxString& address) const {
    const wxString prefix = addressPrefix(address);
    const auto atAddress = [&](const Holder& h) { return h.address == address; };
    const auto inPrefix = [&](const Holder& h) { return h.prefix == prefix; };
    const auto count = [this](const std::function<bool(const Holder&)>& which) {
        return static_cast<size_t>(std::count_if(holders_.begin(), holders_.end(), which));
    };
    // The holders that count against the reached bound.
    std::function<bool(const Holder&)> within;
    Decision decision;
    // The narrowest bound first: a holder ended within it frees a place in the wider ones too.
    if (count(atAddress) >= limits_.perAddress) {
        decision.reached = Bound::perAddress;
        within = atAddress;
    } else if (count(inPrefix) >= limits_.perPrefix) {
        decision.reached = Bound::perPrefix;
        within = inPrefix;
    } else if (unsettledCount() >= limits_.inAll) {
        decision.reached = Bound::inAll;
        within = [](const Holder& h) { return !h.settled; };
    } else {
        decision.admit = true;
        return decision;
    }
    // Places each prefix and each address holds within the bound, the newcomer counted.
    std::map<wxString, size_t> prefixPlaces{{prefix, 1}};
    std::map<wxString, size_t> addressPlaces{{address, 1}};
    for (const Holder& holder : holders_) {
        if (within(holder)) {
            ++prefixPlaces[holder.prefix];
            ++addressPlaces[holder.address];
        }
    }
    const size_t ownPrefix = prefixPlaces[prefix];
    const size_t ownAddress = addressPlaces[address];
    // (places of its prefix, its prefix the newcomer's, places of its address, its address the
    // newcomer's): the greatest gives way, the oldest among equals.
    using Rank = std::tuple<size_t, bool, size_t, bool>;
    std::optional<Rank> best;
    for (const Holder& holder : holders_) {
        if (holder.settled || !within(holder)) {
            continue;
        }
        const size_t places = prefixPlaces[holder.prefix];
        const size_t addressHolds = addressPlaces[holder.address];
        const bool samePrefix = holder.prefix == prefix;
        if (places < ownPrefix || (samePrefix && addressHolds < ownAddress)) {
            continue;  // it holds fewer than the newcomer's own: never pushed out by it
        }
        const Rank rank{places, samePrefix, addressHolds, holder.address == address};
        if (!best || rank > *best) {
            best = rank;
            decision.end = holder.id;
        }
    }
    decision.admit = decision.end.has_value();
    return decision;
}

void PeerSlots::add(uint64_t id, const wxString& address) {
    holders_.push_back(Holder{id, address, addressPrefix(address), false});
}

void PeerSlots::settle(uint64_t id) {
    for (Holder& holder : holders_) {
        if (holder.id == id) {
            holder.settled = true;
        }
    }
}

void PeerSlots::remove(uint64_t id) {
    holders_.erase(std::remove_if(holders_.begin(), holders_.end(),
                                  [id](const Holder& h) { return h.id == id; }),
                   holders_.end());
}

const PeerSlots::Holder* PeerSlots::find(uint64_t id) const {
    for (const Holder& holder : holders_) {
        if (holder.id == id) {
            return &holder;
        }
    }
    return nullptr;
}

bool PeerSlots::contains(uint64_t id) const {
    return find(id) != nullptr;
}

bool PeerSlots::isSettled(uint64_t id) const {
    const Holder* holder = find(id);
    return holder != nullptr && holder->settled;
}

size_t PeerSlots::settledCount() const {
    return static_cast<size_t>(
        std::count_if(holders_.begin(), holders_.end(), [](const Holder& h) { return h.settled; }));
}

size_t PeerSlots::unsettledCount() const {
    return holders_.size() - settledCount();
}

std::vector<uint64_t> PeerSlots::ids() const {
    std::vector<uint64_t> all;
    all.reserve(holders_.size());
    for (const Holder& holder : holders_) {
        all.push_back(holder.id);
    }
    return all;
}

}  // namespace kt
