#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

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

// A fresh folder below the system's temporary folder, removed with everything in it when the
// object goes.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix)
        : path(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path(prefix + "-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(path);
    }
    ~TemporaryFolder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const boost::filesystem::path path;
};

}  // namespace simeval
