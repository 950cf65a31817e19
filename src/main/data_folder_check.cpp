/*
 * Finds out by trying whether the data folder can be used, and picks the heading for telling the
 * user when it cannot. check_data_folder() stops at the first step that fails and wraps the cause
 * in one sentence. The result of system_message_locale() can go straight into
 * start_failure_heading(), where an empty or unlisted locale gives English.
 */
#include "main/data_folder_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "utils/private_files.h"

namespace tarnwick::main {

namespace {

Error folder_refusal(const std::filesystem::path& dir, std::string_view cause) {
    return Error(
        fmt::format("The data folder {} cannot be opened or written: {}", dir.string(), cause));
}

struct Heading {
    std::string_view language;  // the locale's language, and its region where that decides
    std::string_view text;
};

// Most specific first: a Chinese locale is told by its region.
constexpr std::array<Heading, 11> kHeadings{{
    {"zh_TW", "Tarnwick 無法使用其資料資料夾"},
    {"zh_HK", "Tarnwick 無法使用其資料資料夾"},
    {"zh_Hant", "Tarnwick 無法使用其資料資料夾"},
    {"zh", "Tarnwick 无法使用其数据文件夹"},
    {"ja", "Tarnwick はデータフォルダーを使用できません"},
    {"ko", "Tarnwick에서 데이터 폴더를 사용할 수 없습니다"},
    {"fr", "Tarnwick ne peut pas utiliser son dossier de données"},
    {"es", "Tarnwick no puede usar su carpeta de datos"},
    {"pt", "O Tarnwick não pode usar sua pasta de dados"},
    {"id", "Tarnwick tidak dapat menggunakan folder datanya"},
    {"en", "Tarnwick cannot use its data folder"},
}};

}  // namespace

Result<void> check_data_folder(const std::filesystem::path& dir) {
    if (auto made = utils::ensure_private_directory(dir); !made)
        return std::unexpected(folder_refusal(dir, made.error().message));
    // The process id keeps two processes that check the same folder from sharing a probe file.
    const std::filesystem::path probe = dir / fmt::format(".write-check-{}", ::getpid());
    const int fd =
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(folder_refusal(dir, std::generic_category().message(errno)));
    const bool written = ::write(fd, "x", 1) == 1;
    // Saved before close and unlink can change errno. A short write need not set it, so ENOSPC
    // stands in when it is 0.
    const int err = written ? 0 : (errno != 0 ? errno : ENOSPC);
    ::close(fd);
    ::unlink(probe.c_str());
    if (!written)
        return std::unexpected(folder_refusal(dir, std::generic_category().message(err)));
    return {};
}

std::string start_failure_heading(std::string_view locale) {
    // "pt_BR:en" names languages in order of preference.
    while (!locale.empty()) {
        const std::size_t colon = locale.find(':');
        const std::string_view one = locale.substr(0, colon);
        // The first match wins, so "zh_TW.UTF-8" stops at "zh_TW", while "zh_CN" runs on to the
        // plain "zh" entry.
        for (const Heading& h : kHeadings) {
            // The name must end here or go on with a separator: "fr_FR" matches "fr" because '_'
            // follows, but "kok_IN" does not match "ko", as its next character is 'k'.
            const bool whole = one.size() == h.language.size() ||
                               (one.size() > h.language.size() &&
                                (one[h.language.size()] == '_' || one[h.language.size()] == '.' ||
                                 one[h.language.size()] == '@' || one[h.language.size()] == '-'));
            if (one.starts_with(h.language) && whole)
                return std::string(h.text);
        }
        if (colon == std::string_view::npos)
            break;
        // With "xx:fr", nothing matches "xx", three characters are dropped and "fr" is tried next.
        locale.remove_prefix(colon + 1);
    }
    // English must stay the last entry of kHeadings for this fallback to hold.
    return std::string(kHeadings.back().text);
}

std::string system_message_locale() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // A variable set to empty counts as unset, so the next one is asked.
        if (value != nullptr && value[0] != '\0')
            return value;
    }
    return {};
}

}  // namespace tarnwick::main
