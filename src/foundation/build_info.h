// Constants of the build that start-up, the usage text and the reports print.
#pragma once

namespace kt {

inline constexpr const char kDisplayName[] = "Ostravine";
inline constexpr const char kVersion[] = "5.4.9";
inline constexpr const char kBuildDate[] = "Apr 27 2023";
inline constexpr const char kBuildTime[] = "12:45:49";

}  // namespace kt
