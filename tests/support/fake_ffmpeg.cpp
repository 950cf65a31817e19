/*
 * Puts shell scripts in the place of media programs and makes the process accept them: their
 * digests go into a manifest signed with the fixture's own key, and the process-wide program
 * locator and expected checksums are pointed at the folder. Every change to a program ends in
 * `sign_and_point`, since a new script has a new digest. Each script logs its arguments to a file
 * that `calls` reads back. The destructors reset both globals, so two of these fixtures should not
 * be alive together.
 */
#include "support/fake_ffmpeg.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "engine/ffmpeg_tools.h"
#include "security/checksum_manifest.h"
#include "support/time_scale.h"
#include "utils/json_text.h"

namespace tarnwick::testing {

namespace fs = std::filesystem;
using engine::media_program_locator;
using engine::MediaProgramLocator;

namespace {

// Has to match the '\036' (octal for 0x1e) that the scripts print after each run.
constexpr char kRunEnd = '\x1e';

fs::path calls_file(const fs::path& folder, const std::string& name) {
    return folder / (name + ".calls");
}

}  // namespace

FakeRule FakeRule::prints(std::string when, std::string out, int exit_code) {
    FakeRule r;
    r.when = std::move(when);
    r.stdout_text = std::move(out);
    r.exit_code = exit_code;
    return r;
}

FakeRule FakeRule::says(std::string when, std::string err, int exit_code) {
    FakeRule r;
    r.when = std::move(when);
    r.stderr_text = std::move(err);
    r.exit_code = exit_code;
    return r;
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens it again. it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out += "'";
    return out;
}

FakeMediaPrograms::FakeMediaPrograms() {
    sign_and_point();
}

FakeMediaPrograms::~FakeMediaPrograms() {
    media_program_locator().reset();
    security::expected_checksums().reset();
}

// The script logs its arguments, works out the output file, then tries the rules in the order
// given. Every action ends in `exit`, so the first match wins and rules after one with an empty
// `when` are never reached. Faking a name again replaces the script but keeps the log of earlier
// runs.
void FakeMediaPrograms::fake(const std::string& name, std::vector<FakeRule> rules) {
    auto act = [](const FakeRule& r) {
        std::string s;
        if (!r.pid_file.empty())
            s += "  echo $$ > " + shell_quote(r.pid_file) + "\n";
        // The text is an argument to '%s' and not the format, so percent signs and backslashes in
        // it come out unchanged.
        if (!r.stdout_text.empty())
            s += "  printf '%s' " + shell_quote(r.stdout_text) + "\n";
        if (!r.stderr_text.empty())
            s += "  printf '%s' " + shell_quote(r.stderr_text) + " >&2\n";
        if (r.write_output)
            // An option in last place ("-encoders") is no file to write.
            s += "  case \"$out\" in ''|-*) ;; *) printf fake > \"$out\" ;; esac\n";
        for (const std::string& line : r.progress_lines) {
            s += "  printf '%s\\n' " + shell_quote(line) + "\n";
            if (r.pause_seconds > 0)
                s += "  sleep " + std::to_string(r.pause_seconds * time_scale()) + "\n";
        }
        // `exec` turns the shell into the sleep under the same process id, so the id in the pid
        // file stays right and ending that process leaves no sleep behind.
        if (r.hang)
            s += "  exec sleep " + std::to_string(scaled(std::chrono::seconds(30)).count() / 1000) +
                 "\n";
        s += "  exit " + std::to_string(r.exit_code) + "\n";
        return s;
    };
    std::string script = "#!/bin/sh\n";
    // The record goes into the log with one write: the product runs some of these programs
    // side by side, and records written piece by piece would interleave.
    const std::string log = shell_quote(calls_file(folder(), name).string());
    // `$$` stands outside the quotes, so each running script gets a scratch file of its own.
    script += "rec=" + log + ".$$\n";
    // A zero byte ends each argument, as no argument can contain one. A run without arguments
    // leaves just the end mark and is read back as an empty list.
    script += "{ for a in \"$@\"; do printf '%s\\0' \"$a\"; done; printf '\\036'; } > \"$rec\"\n";
    script += "cat \"$rec\" >> " + log + "; rm -f \"$rec\"\n";
    // The output is the argument right before the first -progress, otherwise the last one. For "-i
    // in.mp4 out.mp4 -progress pipe:1" that is out.mp4.
    script +=
        "last=\nout=\nfor a in \"$@\"; do\n"
        "  if [ \"$a\" = -progress ] && [ -z \"$out\" ]; then out=$last; fi\n"
        "  last=$a\ndone\n"
        "[ -n \"$out\" ] || out=$last\n";
    // Joined with spaces, so a rule's `when` can span several arguments, such as "-f wav".
    script += "all=\"$*\"\n";
    for (const FakeRule& r : rules) {
        if (r.when.empty()) {
            script += "if true; then\n" + act(r) + "fi\n";
        } else {
            // The quotes make `when` plain text to search for: a * or ? in it is no wildcard.
            script += "case \"$all\" in *" + shell_quote(r.when) + "*)\n" + act(r) + "  ;;\nesac\n";
        }
    }
    // Runs that match no rule end with the exit code of a default rule and print nothing.
    script += act(FakeRule{});
    write_file(program(name), script, true);
    if (std::find(names_.begin(), names_.end(), name) == names_.end())
        names_.push_back(name);
    sign_and_point();
}

void FakeMediaPrograms::copy(const std::string& name, const fs::path& source) {
    fs::copy_file(source, program(name), fs::copy_options::overwrite_existing);
    if (std::find(names_.begin(), names_.end(), name) == names_.end())
        names_.push_back(name);
    sign_and_point();
}

void FakeMediaPrograms::remove(const std::string& name) {
    fs::remove(program(name));
    names_.erase(std::remove(names_.begin(), names_.end(), name), names_.end());
    sign_and_point();
}

// Bytes "-i", 0, "a", 0, 0x1e give one run with the arguments "-i" and "a". A program that never
// ran has no log and gives an empty list, and a last record without its end mark is left out.
std::vector<std::vector<std::string>> FakeMediaPrograms::calls(const std::string& name) const {
    std::ifstream in(calls_file(folder(), name), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> args;
    std::string arg;
    for (char c : bytes) {
        if (c == '\0') {
            args.push_back(std::move(arg));
            // A moved-from string has no promised content, so it is cleared before the next
            // argument is gathered.
            arg.clear();
        } else if (c == kRunEnd) {
            runs.push_back(std::move(args));
            args.clear();
        } else {
            arg.push_back(c);
        }
    }
    return runs;
}

// Reads the programs from disk, so they must be written before this is called. The manifest goes
// out first and the two globals are reset after it, both with the same program path and folder.
void FakeMediaPrograms::sign_and_point() {
    utils::OrderedJson manifest = utils::OrderedJson::object();
    for (const std::string& name : names_)
        manifest[security::suffixed_binary_name(name)] = sha256_hex_of_file(program(name));
    write_signed_manifest(folder(), utils::dump_json(manifest), key_);

    const fs::path exe = folder() / "tarnwick";
    media_program_locator().reset(MediaProgramLocator::Origin{exe, folder()});
    security::expected_checksums().reset(
        security::ManifestSource{exe, folder(), key_.public_key_hex()});
}

// Points the same two globals at a folder of real programs and writes nothing there; its manifest
// has to carry a signature that fits the built-in key.
BundledMediaPrograms::BundledMediaPrograms(const fs::path& bin_dir) {
    const fs::path exe = bin_dir / "tarnwick-headless";
    media_program_locator().reset(MediaProgramLocator::Origin{exe, bin_dir});
    security::expected_checksums().reset(security::ManifestSource{
        exe, bin_dir, std::string(security::builtin_checksum_public_key())});
}

BundledMediaPrograms::~BundledMediaPrograms() {
    media_program_locator().reset();
    security::expected_checksums().reset();
}

}  // namespace tarnwick::testing
