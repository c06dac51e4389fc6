// Virtual times as the text reports write them.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Nanoseconds as milliseconds to three decimals, "12.345 ms": what fmt writes for "{:.3f} ms" of
// ns / 1e6, worked out in integers (a report writes hundreds).
std::string MillisecondsText(uint64_t ns);

}  // namespace sim
