// The agent's clock and its unit of waits: every deadline is a steady-clock time point, every
// configured wait a duration in (fractional) seconds.
#pragma once

#include <chrono>

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
