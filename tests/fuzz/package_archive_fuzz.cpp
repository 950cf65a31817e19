// The update package unpacker. The input is unpacked twice: as it is (gzip-compressed tar)
// and compressed here first, so that mutations reach the tar reader instead of failing the
// gzip check. After each run nothing may exist beside the target folder, and no file may
// keep a set-user-id, set-group-id or sticky bit.

#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "commands/updater/package_archive.h"
#include "fuzz_input.h"

namespace fs = std::filesystem;

namespace {

std::string gzip(std::string_view bytes) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        std::abort();
    std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A folder of this process's own, removed when the run ends.
struct Sandbox {
    fs::path dir = fs::temp_directory_path() / ("tarnwick-fuzz-unpack-" + std::to_string(getpid()));
    Sandbox() {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const fs::path& sandbox() {
    static const Sandbox s;
    return s.dir;
}

void unpack_and_check(std::string_view archive) {
    const fs::path folder = sandbox() / "package";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directory(folder);
    tarnwick::commands::updater::unpack_package(archive, folder);

    for (const auto& entry : fs::directory_iterator(sandbox()))
        if (entry.path() != folder)
            std::abort();  // written outside the folder
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (fs::is_regular_file(status) &&
            (status.permissions() &
             (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit)) != fs::perms::none)
            std::abort();
    }
    fs::remove_all(folder, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = tarnwick::fuzz::as_text(data, size);
    unpack_and_check(bytes);
    unpack_and_check(gzip(bytes));
    return 0;
}
