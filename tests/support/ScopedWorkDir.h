// Test support: runs a test inside a fresh, empty working directory and removes it afterwards,
// since the simulator reads and writes its files in the working directory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

// Moves the whole process into a new temporary directory for as long as the object lives, so
// relative names, including those given to ReadWholeFile and WriteWholeFile, resolve there; create
// it before the first file access.
class ScopedWorkDir {
 public:
  ScopedWorkDir() : previous_(std::filesystem::current_path()) {
    // mkdtemp overwrites the six X's in place, so pattern must be a writable string and afterwards
    // holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "dunmorel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory");
    }
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~ScopedWorkDir() {
    // The error_code overloads keep the destructor from throwing. The process leaves the directory
    // before deleting it.
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    // Without owner write permission on the directory its entries could not be removed.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteWholeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
