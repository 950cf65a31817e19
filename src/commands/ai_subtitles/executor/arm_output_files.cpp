#include "commands/ai_subtitles/executor/arm_output_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "commands/transcription_core/output_files.h"
#include "utils/encoding.h"
#include "utils/utf8.h"

namespace tarnwick::commands::ai_subtitles {

namespace fs = std::filesystem;
using transcription_core::CreateOutcome;
using transcription_core::errno_text;

Result<std::string> read_utf8_text_file(const fs::path& path) {
    auto content = transcription_core::read_whole_file(path);
    if (!content)
        return content;
    return utils::decode_text_bytes(*content);
}

std::string input_file_stem(std::string_view input_path, std::string_view fallback) {
    const fs::path path{std::string(input_path)};
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..")
        return std::string(fallback);
    const std::string stem = path.stem().native();
    if (stem.empty() || !utils::is_valid_utf8(stem))
        return std::string(fallback);
    return stem;
}

std::string arm_output_stem(std::string_view input_path) {
    std::string stem = input_file_stem(input_path, "output");
    constexpr std::string_view kOrigin = ".origin";
    while (std::string_view(stem).ends_with(kOrigin))
        stem.resize(stem.size() - kOrigin.size());
    return stem;
}

Result<fs::path> write_new_output_file(const fs::path& folder, std::string_view stem,
                                       std::string_view suffix, std::string_view content,
                                       std::int64_t unix_seconds, std::uint32_t max_counter) {
    // The free-name test and the creation are one step.
    const auto try_name = [&](const std::string& counter) -> Result<std::optional<fs::path>> {
        fs::path path = folder / fmt::format("{}{}{}", stem, counter, suffix);
        std::string error;
        switch (transcription_core::create_exclusive(path, error)) {
            case CreateOutcome::Exists:
                return std::optional<fs::path>();
            case CreateOutcome::Failed:
                return fail(std::move(error));
            case CreateOutcome::Created:
                break;
        }
        if (auto written = transcription_core::write_text_file(path, content); !written) {
            transcription_core::remove_quietly(path);
            return std::unexpected(std::move(written.error()));
        }
        return std::optional<fs::path>(std::move(path));
    };

    for (std::uint32_t n = 0; n <= max_counter; ++n) {
        auto taken = try_name(n == 0 ? std::string() : fmt::format("({})", n));
        if (!taken)
            return std::unexpected(std::move(taken.error()));
        if (*taken)
            return std::move(**taken);
    }
    const std::string unix_counter = fmt::format("({})", unix_seconds);
    for (std::uint32_t n = 0; n <= max_counter; ++n) {
        auto taken = try_name(n == 0 ? unix_counter : fmt::format("{}({})", unix_counter, n));
        if (!taken)
            return std::unexpected(std::move(taken.error()));
        if (*taken)
            return std::move(**taken);
    }
    return fail(errno_text(EEXIST));
}

bool wants_format(const std::vector<std::string>& formats, std::string_view format) {
    for (const std::string& f : formats) {
        if (f == format)
            return true;
    }
    return false;
}

}  // namespace tarnwick::commands::ai_subtitles
