#pragma once

// Stand-ins for ffmpeg and ffprobe, found by the engine's program search exactly as the real
// ones are: shell scripts in a temporary folder with a checksum manifest signed by a test key.
// Each script records the arguments of every run, then acts by the first rule whose pattern
// occurs in its arguments (joined with blanks). The real programs can be copied in beside
// them. While the fixture lives, the engine's program locator and the process-wide manifest
// point at the folder; both are put back afterwards.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/checksum_fixture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {

struct FakeRule {
    std::string when;  // substring of the joined arguments; empty matches every run
    std::string stdout_text;
    std::string stderr_text;
    int exit_code = 0;
    // Create the output as a small file (unless it is empty or starts with "-"), as a
    // conversion would: the argument before "-progress" when there is one, else the last.
    bool write_output = true;
    // After the output: each written on standard output, followed by a pause (a render's
    // "-progress" lines). The pause and the stall below are lengthened by the time scale.
    std::vector<std::string> progress_lines;
    double pause_seconds = 0.0;
    // Then stalls (30 s at most) instead of exiting.
    bool hang = false;
    // Written first: the run's process id (the same process while it stalls).
    std::string pid_file;

    // Prints `out` on standard output.
    static FakeRule prints(std::string when, std::string out, int exit_code = 0);
    // Writes `err` on standard error and exits with `exit_code`.
    static FakeRule says(std::string when, std::string err, int exit_code = 0);
};

class FakeMediaPrograms {
  public:
    FakeMediaPrograms();
    ~FakeMediaPrograms();
    FakeMediaPrograms(const FakeMediaPrograms&) = delete;
    FakeMediaPrograms& operator=(const FakeMediaPrograms&) = delete;

    // Writes the script `name` ("ffmpeg" or "ffprobe"). Without a matching rule a run
    // writes its output file and exits 0.
    void fake(const std::string& name, std::vector<FakeRule> rules = {});
    // Copies a real program in under `name`.
    void copy(const std::string& name, const std::filesystem::path& source);
    // Takes a program away again (the search then finds nothing).
    void remove(const std::string& name);

    // The arguments of every run of `name` so far (the program path not included).
    std::vector<std::vector<std::string>> calls(const std::string& name) const;

    const std::filesystem::path& folder() const { return dir_.path(); }
    std::filesystem::path program(const std::string& name) const { return folder() / name; }

  private:
    void sign_and_point();

    TempFolder dir_;
    TestSigningKey key_;
    std::vector<std::string> names_;
};

// For its life, the engine finds the copies of ffmpeg and ffprobe that the build places in
// `bin_dir`, verified with the build's signed manifest and the built-in key, as the
// programs built there do.
class BundledMediaPrograms {
  public:
    explicit BundledMediaPrograms(const std::filesystem::path& bin_dir);
    ~BundledMediaPrograms();
    BundledMediaPrograms(const BundledMediaPrograms&) = delete;
    BundledMediaPrograms& operator=(const BundledMediaPrograms&) = delete;
};

// Quotes `text` for a POSIX shell.
std::string shell_quote(std::string_view text);

}  // namespace tarnwick::testing
