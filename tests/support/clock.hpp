#pragma once
// The one manual clock tests use (core's); named here so tests find every
// shared helper under support/.
#include "core/clock.hpp"

namespace support {

using core::clock::Clock;
using core::clock::ManualClock;

}  // namespace support
