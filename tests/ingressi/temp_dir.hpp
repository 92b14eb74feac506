/*
 * Gives a test its own scratch directory, made on construction and deleted with its contents on
 * destruction.
 */
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

namespace qvtest {

class TempDir {
  public:
    TempDir() {
        static std::atomic<int> n = 0;
        path_ = std::filesystem::temp_directory_path() /
                fmt::format("qv-ingressi-{}-{}", ::getpid(), n++);
        // An earlier process with the same pid may have left this folder behind.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // With `ec`, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace qvtest
