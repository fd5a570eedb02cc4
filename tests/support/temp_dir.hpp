#pragma once

// A directory of a test's own under the system's temporary directory,
// removed with everything in it when the object goes. Shared by the unit
// and component tests of every deliverable (target orvo_test_temp_dir).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

class TempDir {
  public:
    explicit TempDir(const char *prefix = "orvo-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() {
        if (path_.empty())
            return;
        // A test may have taken the write bit off a directory inside to
        // provoke a failure; give it back so that nothing is left behind.
        // remove_all does not follow symbolic links it meets inside.
        writable(path_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    // Empty when the directory could not be made.
    bool ok() const { return !path_.empty(); }
    const std::filesystem::path &path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

  private:
    static void writable(const std::filesystem::path &dir) {
        std::error_code ignored;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        for (std::filesystem::directory_iterator it(dir, ignored), end; it != end; it.increment(ignored))
            if (it->symlink_status(ignored).type() == std::filesystem::file_type::directory)
                writable(it->path());
    }

    std::filesystem::path path_;
};

} // namespace test_support
