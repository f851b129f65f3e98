#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// Text helpers shared by the evaluation tools that run the simulated rig.
namespace simeval {

// The whole file, or "" when it cannot be read.
inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A frame timestamp as the ground-truth file writes it ("%.6f"), so the two can be matched as text.
inline std::string Timestamp(double t)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", t);
    return text;
}

}  // namespace simeval
