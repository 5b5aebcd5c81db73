/*
 * Exposes the build-time ORVIK_SDK_VERSION macro as a C string.
 */
#pragma once

namespace orvik {

inline constexpr const char* kSdkVersion = ORVIK_SDK_VERSION;

}  // namespace orvik
