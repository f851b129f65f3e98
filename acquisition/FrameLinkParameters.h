#pragma once

#include <cstdint>

// Frame-to-frame linking parameters handed by the tracker process to the point
// detector; replaced as a whole.
struct FrameLinkParameters {
    // 0: SVD assignment; any other value: auction assignment.
    int32_t method = 0;
    // Width of the Gaussian weight, metres.
    double distance = 0.004;
    // Smallest weight of an accepted link.
    double threshold = 0.1;
};
