// The monotonic clock, in nanoseconds: what the programs time and wait by.
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t agora_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}
