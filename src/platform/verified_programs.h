#pragma once

// What runs is what was checked: the program search hashes each candidate through a
// descriptor of its own and, once the file passed, keeps that descriptor here under the
// path it answered. Starting a program whose path is kept executes the kept descriptor
// (execveat), never the path again, so a file swapped in after the check is never run.

#include <filesystem>
#include <memory>

namespace tarnwick::platform {

// An open, read-only, close-on-exec descriptor of a program file that passed its check.
class ProgramImage {
  public:
    // Takes ownership of `fd`; `script` when the file starts with "#!" (its interpreter
    // must be able to read it through /dev/fd).
    ProgramImage(int fd, bool script) : fd_(fd), script_(script) {}
    ~ProgramImage();
    ProgramImage(const ProgramImage&) = delete;
    ProgramImage& operator=(const ProgramImage&) = delete;

    int fd() const { return fd_; }
    bool script() const { return script_; }

  private:
    int fd_;
    bool script_;
};

// Opens `path` for a check: read-only and close-on-exec, without waiting on a FIFO, and only
// when it is a regular file. Fails with the operating system's error number (EINVAL for an
// entry that is not a regular file).
int open_program_for_check(const std::filesystem::path& path, int& error);

// Keeps `fd` (taken over) as the checked image of `path`, in place of any earlier one. Only
// the most recent few paths are kept: a search answers at most a handful.
void remember_verified_program(const std::filesystem::path& path, int fd);

// The checked image of `path`, or nothing when the path was never answered by a search.
std::shared_ptr<const ProgramImage> verified_program_image(const std::filesystem::path& path);

// Forgets every image (tests).
void forget_verified_programs();

}  // namespace tarnwick::platform
