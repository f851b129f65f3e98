/*
 * Checks the timestamp format, the line writer and the process-wide log in Mox::Log, reading the
 * log file back through a separate stream. The log is shared static state, so a test opens it in
 * its own TempFolder, writes, and relies on that folder's destructor to close it again. Because
 * the first 15 characters of a line are a changing timestamp, the tests compare the text from
 * offset 15 on.
 */
#include "shell/Log.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace fs = boost::filesystem;

namespace {

struct TempFolder {
    fs::path path = fs::temp_directory_path() / fs::unique_path("vlx-log-%%%%-%%%%");
    TempFolder() { fs::create_directories(path); }
    ~TempFolder() {
        // Closing comes first: Open on an already open log keeps the current file, so the next
        // test would go on writing to the one deleted here.
        Mox::Log::Close();
        boost::system::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// The month counts from 0, as in std::tm, so At(2, 5, 9, 7, 3) is Mar 5 09:07:03. Year and weekday
// stay zero, as the format shows neither.
std::tm At(int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// Reads through a fresh stream and therefore sees only what the log has already flushed. A file
// that cannot be opened gives an empty list.
std::vector<std::string> Lines(const fs::path& path) {
    std::ifstream in(path.string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(LogTimestamp, PadsTheDayWithABlankAndTheTimeWithZeros) {
    struct Case {
        const char* name;
        std::tm time;
        const char* text;
    };
    const Case cases[] = {
        {"one-digit day", At(2, 5, 9, 7, 3), "Mar  5 09:07:03"},
        {"two-digit day, last second", At(11, 31, 23, 59, 59), "Dec 31 23:59:59"},
        {"midnight", At(0, 1, 0, 0, 0), "Jan  1 00:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Mox::LogTimestamp(c.time), c.text);
    }
    // The width is fixed: 3 for the month, a blank, 2 for the day, a blank and 8 for the time make
    // 15.
    EXPECT_EQ(Mox::LogTimestamp().size(), 15u);
}

TEST(LogLine, WritesTimestampBlankAndMessageWithoutLineEnd) {
    std::ostringstream out;
    Mox::LogLine(out, "Capability: Interconnectable");
    const std::string text = out.str();
    // 15 for the timestamp, 1 blank and 28 for the message; a line end would make it 45.
    ASSERT_EQ(text.size(), 15u + 1 + 28);
    EXPECT_EQ(text.substr(15), " Capability: Interconnectable");
}

TEST(Log, OpenTruncatesGrantsAccessAndWritesWholeFlushedLines) {
    TempFolder folder;
    const fs::path path = folder.path / "vlxrack.log";
    std::ofstream(path.string()) << "previous run\n";
    // Narrowed first so that the 0666 found later must come from Open.
    chmod(path.c_str(), 0600);

    Mox::Log::Open(path.string());
    ASSERT_TRUE(Mox::Log::IsOpen());
    Mox::Log::Write("first");
    // Visible before the log is closed: a crash keeps what was written.
    std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(15), " first");
    struct stat status {};
    stat(path.c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0666u);

    Mox::Log::Open(path.string());  // already open: keeps writing to the same file
    Mox::Log::Write("second");
    Mox::Log::Close();
    lines = Lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(15), " second");
}

TEST(Log, LinesFromSeveralThreadsDoNotInterleave) {
    TempFolder folder;
    const fs::path path = folder.path / "vlxrack.log";
    Mox::Log::Open(path.string());
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        // w is captured by value because the loop changes it while the threads run.
        writers.emplace_back([w] {
            for (int i = 0; i < 200; ++i) Mox::Log::Write("writer " + std::to_string(w) + " line " + std::to_string(i));
        });
    }
    for (std::thread& writer : writers) writer.join();
    Mox::Log::Close();
    const std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), 800u);
    // The right number of lines is not enough, as two messages could still be mixed within them;
    // each line must also have its own message directly after the timestamp.
    for (const std::string& line : lines) {
        ASSERT_GE(line.size(), 16u);
        EXPECT_EQ(line.compare(15, 8, " writer "), 0) << line;
    }
}

TEST(Log, AnUnopenableFileWarnsAndLeavesTheServerRunningWithoutLog) {
    TempFolder folder;
    testing::internal::CaptureStderr();
    Mox::Log::Open((folder.path / "missing-folder" / "vlxrack.log").string());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warning = "Mox::Log: warning opening log stream failed!\n";
    ASSERT_GE(err.size(), warning.size());
    // Only the end is compared, so a more detailed reason may be printed ahead of the warning.
    EXPECT_EQ(err.substr(err.size() - warning.size()), warning);
    EXPECT_FALSE(Mox::Log::IsOpen());
    Mox::Log::Write("dropped");  // must not crash
    // A later open on a good path works.
    Mox::Log::Open((folder.path / "vlxrack.log").string());
    EXPECT_TRUE(Mox::Log::IsOpen());
}

TEST(Log, ALinkAtTheLogNameIsRefusedAndItsTargetLeftAlone) {
    TempFolder folder;
    const fs::path victim = folder.path / "victim";
    std::ofstream(victim.string()) << "precious";
    fs::create_symlink(victim, folder.path / "vlxrack.log");
    testing::internal::CaptureStderr();
    Mox::Log::Open((folder.path / "vlxrack.log").string());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(Mox::Log::IsOpen());
    // After a refused Open the log stays closed and Write drops the line; the target must still
    // hold exactly its one original line.
    Mox::Log::Write("must go nowhere");
    EXPECT_NE(err.find((folder.path / "vlxrack.log").string() + " is a symbolic link"), std::string::npos) << err;
    EXPECT_EQ(Lines(victim), std::vector<std::string>{"precious"});
    struct stat status {};
    stat(victim.c_str(), &status);
    EXPECT_NE(status.st_mode & 0777, 0666u) << "the link's target keeps its rights too";
}
