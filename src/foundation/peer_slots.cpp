#include "foundation/peer_slots.h"

#include <algorithm>
#include <utility>

#include "foundation/address_prefix.h"

namespace kt {

PeerSlots::Decision PeerSlots::decide(const wxString& address,
                                      const std::function<bool(uint64_t)>& isSilent) const {
    const wxString prefix = addressPrefix(address);
    auto count = [this](const std::function<bool(const Holder&)>& within) {
        return static_cast<size_t>(std::count_if(holders_.begin(), holders_.end(), within));
    };
    std::function<bool(const Holder&)> within;
    Decision decision;
    // The narrowest bound first: a holder ended within it frees a place in the wider ones too.
    if (count([&](const Holder& h) { return h.address == address; }) >= limits_.perAddress) {
        decision.reached = Bound::perAddress;
        within = [&](const Holder& h) { return h.address == address; };
    } else if (count([&](const Holder& h) { return h.prefix == prefix; }) >= limits_.perPrefix) {
        decision.reached = Bound::perPrefix;
        within = [&](const Holder& h) { return h.prefix == prefix; };
    } else if (unsettledCount() >= limits_.inAll) {
        decision.reached = Bound::inAll;
        within = [](const Holder&) { return true; };
    } else {
        decision.admit = true;
        return decision;
    }
    for (const Holder* holder : candidates(address, within)) {
        if (isSilent(holder->id)) {
            decision.admit = true;
            decision.end = holder->id;
            break;
        }
    }
    return decision;
}

std::vector<const PeerSlots::Holder*> PeerSlots::candidates(
    const wxString& newcomer, const std::function<bool(const Holder&)>& within) const {
    std::vector<const Holder*> offered;
    for (const Holder& holder : holders_) {
        if (!holder.settled && within(holder)) {
            offered.push_back(&holder);
        }
    }
    if (choice_ == Choice::oldestSilent) {
        return offered;
    }
    // Places each address holds within the bound, settled ones and the newcomer included.
    auto placesOf = [&](const wxString& address) {
        const auto held = std::count_if(holders_.begin(), holders_.end(), [&](const Holder& h) {
            return within(h) && h.address == address;
        });
        return static_cast<size_t>(held) + (address == newcomer ? 1 : 0);
    };
    std::vector<std::pair<size_t, const Holder*>> ranked;
    ranked.reserve(offered.size());
    for (const Holder* holder : offered) {
        ranked.emplace_back(placesOf(holder->address), holder);
    }
    // The busiest address first; among equals, and within one address, the oldest first.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < ranked.size(); ++i) {
        offered[i] = ranked[i].second;
    }
    return offered;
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

}  // namespace kt
