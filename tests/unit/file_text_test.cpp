// Whole small files read as text: what is not a regular file reads as empty
// at once (a FIFO put where a desktop entry or a sandbox's info file is
// looked for never holds the caller), and a file is read up to a limit.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/file_text.h"

namespace quenvar {
namespace {

namespace fs = std::filesystem;

TEST(FileText, ReadsRegularFilesOnlyAndUpToTheLimit) {
    const fs::path dir = fs::temp_directory_path() / ("quenvar-file-text-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "0123456789";
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait for ever
    EXPECT_EQ(readFileText(dir / "file"), "0123456789");
    EXPECT_EQ(readFileText(dir / "file", 4), "0123");
    EXPECT_EQ(readFileText(dir / "fifo"), "");
    EXPECT_EQ(readFileText(dir.string()), "");
    EXPECT_EQ(readFileText(dir / "absent"), "");
    EXPECT_FALSE(readFileText("/proc/self/stat").empty()) << "files of /proc (size 0) are read whole";
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quenvar
