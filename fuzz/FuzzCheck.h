#pragma once

#include <cstdio>
#include <cstdlib>

// A property of a fuzz target that does not hold: print what and stop, so libFuzzer keeps the
// input as a crash.
inline void FuzzCheck(bool holds, const char* property)
{
    if (holds)
        return;
    std::fprintf(stderr, "fuzz property broken: %s\n", property);
    std::abort();
}
