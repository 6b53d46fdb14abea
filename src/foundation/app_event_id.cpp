/*
 * Builds a table from event number to enumerator name at compile time out of KT_APP_EVENT_IDS, and
 * looks names up in it by index.
 */
#include "foundation/app_event_id.h"

#include <array>
#include <cstddef>

namespace kt {

namespace {

constexpr int kLargestId = 112;

// Names indexed by value; unassigned values stay null.
constexpr std::array<const char*, kLargestId + 1> makeNames() {
    std::array<const char*, kLargestId + 1> names{};
// Each entry also fails the build when its value lies outside 1..kLargestId, so an id above 112
// needs kLargestId raised first.
#define KT_APP_EVENT_NAME(name, value)                                                \
    static_assert(value > 0 && value <= kLargestId, #name " lies outside the table"); \
    names[value] = #name;
    KT_APP_EVENT_IDS(KT_APP_EVENT_NAME)
#undef KT_APP_EVENT_NAME
    return names;
}

constexpr std::array<const char*, kLargestId + 1> kNames = makeNames();

}  // namespace

const char* appEventName(int id) {
    if (id < 0 || id > kLargestId) {
        return nullptr;
    }
    return kNames[static_cast<std::size_t>(id)];
}

}  // namespace kt
