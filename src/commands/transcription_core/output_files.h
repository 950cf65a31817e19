#pragma once

// Reading input files, and writing result files without overwriting anything by accident. A main result file is taken
// with an exclusive create, so the free-name test and the creation are one step: a file that
// appears meanwhile is never overwritten and nothing a link points at is written through it.
// Companion files that follow a chosen name are created or replaced.

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace tarnwick::commands::transcription_core {

enum class CreateOutcome { Created, Exists, Failed };

// Creates an empty file only when nothing (not even a dangling link) has the name; on Failed
// `error` holds the operating system's text.
CreateOutcome create_exclusive(const std::filesystem::path& path, std::string& error);

// Writes the whole text, creating the file or replacing its content. Errors are the operating
// system's text.
Result<void> write_text_file(const std::filesystem::path& path, std::string_view content);

// The whole file as bytes. Errors are the operating system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Removes the file, ignoring a failure.
void remove_quietly(const std::filesystem::path& path);

// The operating system's text for an errno value.
std::string errno_text(int error);

}  // namespace tarnwick::commands::transcription_core
