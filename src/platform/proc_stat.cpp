#include "platform/proc_stat.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

namespace tarnwick::platform {

namespace {

// The next blank-separated field of `rest`, taken off its front; empty at the end.
std::string_view next_field(std::string_view& rest) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

template <typename T>
bool read_number(std::string_view text, T& out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
    const auto open = line.find(" (");
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2)
        return std::nullopt;
    ProcStat stat;
    stat.comm = std::string(line.substr(open + 2, close - open - 2));
    std::string_view rest = line.substr(close + 1);
    const std::string_view state = next_field(rest);
    if (state.size() != 1 || !read_number(next_field(rest), stat.ppid))
        return std::nullopt;
    stat.state = state.front();
    // Fields 5 to 21 come before the start time.
    for (int field = 5; field <= 21; ++field) {
        if (next_field(rest).empty())
            return std::nullopt;
    }
    if (!read_number(next_field(rest), stat.start_ticks))
        return std::nullopt;
    return stat;
}

std::optional<ProcStat> read_proc_stat(std::int64_t pid) {
    // Read with stdio: a process that ends between the open and the read fails the read with
    // ESRCH, which std::ifstream's buffer throws as an exception. The fields read come well
    // within the first kilobyte (the name is at most 64 bytes).
    FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
    if (f == nullptr)
        return std::nullopt;
    char buffer[1024] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    return parse_proc_stat(std::string_view(buffer, n));
}

}  // namespace tarnwick::platform
