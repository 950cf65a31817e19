/*
 * Unpacks a gzip-compressed tar archive into a folder as a stream, from memory or from a file.
 * Both public functions supply a `pull` callback to unpack_from, which inflates each piece into a
 * fixed buffer and feeds the output to a TarUnpacker, a state machine that writes files, folders
 * and symbolic links as their headers arrive. Names and links are checked before anything is
 * created, and once the archive is complete the links are followed through the finished tree. The
 * target folder must already exist. After a failure, whatever was unpacked so far stays there, so
 * the caller has to discard it.
 */
#include "commands/updater/package_archive.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tarnwick::commands::updater {

namespace fs = std::filesystem;

namespace {

// Tar is built from blocks of this size: a header fills one, and an entry's data is padded up to
// the next multiple.
constexpr std::size_t kBlock = 512;
// Long names and pax headers are small; anything larger is not a program folder's archive.
constexpr std::uint64_t kMaxMetaSize = 1 << 20;

// A text field ends at its first NUL, or at its full width when it has none; find then gives npos
// and substr keeps all of it.
std::string_view field(const std::array<char, kBlock>& h, std::size_t at, std::size_t len) {
    std::string_view f(h.data() + at, len);
    return f.substr(0, f.find('\0'));
}

// A numeric header field: octal text (blanks and NULs around it), or GNU base-256.
std::optional<std::uint64_t> numeric_field(const std::array<char, kBlock>& h, std::size_t at,
                                           std::size_t len) {
    const auto* p = reinterpret_cast<const unsigned char*>(h.data() + at);
    // The top bit of the first byte marks base-256 and the next one a negative number. The
    // remaining six bits are the highest of a big-endian value.
    if ((p[0] & 0x80) != 0) {
        if ((p[0] & 0x40) != 0)
            return std::nullopt;  // negative
        std::uint64_t v = p[0] & 0x3F;
        for (std::size_t i = 1; i < len; ++i) {
            // Tested before the shift, so a value that needs more than 64 bits is refused instead
            // of losing its top byte.
            if (v > (UINT64_MAX >> 8))
                return std::nullopt;
            v = (v << 8) | p[i];
        }
        return v;
    }
    std::size_t i = 0;
    while (i < len && (p[i] == ' ' || p[i] == '\0'))
        ++i;
    std::uint64_t v = 0;
    bool any = false;
    // Octal digits add three bits each: "0000644" becomes 6 * 64 + 4 * 8 + 4 = 420.
    for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v > (UINT64_MAX >> 3))
            return std::nullopt;
        v = (v << 3) | static_cast<std::uint64_t>(p[i] - '0');
        any = true;
    }
    // Only blanks and NULs may follow the digits, so "644x" and "648" are unreadable rather than
    // cut short.
    for (; i < len; ++i) {
        if (p[i] != ' ' && p[i] != '\0')
            return std::nullopt;
    }
    // A field of nothing but blanks and NULs holds no number, which is not the same as 0.
    // on_header fails on such a size but falls back to 0644 for such a mode.
    if (!any)
        return std::nullopt;
    return v;
}

bool checksum_matches(const std::array<char, kBlock>& h) {
    const auto stored = numeric_field(h, 148, 8);
    if (!stored)
        return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        // The checksum was computed before its own field was filled in, so those eight bytes count
        // as spaces. The others are added as unsigned values; a signed char would change the sum
        // for names with bytes from 0x80 up.
        const bool in_field = i >= 148 && i < 156;
        sum += in_field ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(h[i]);
    }
    return sum == *stored;
}

// The entry's place relative to the folder, or nothing when the name is unsafe. An empty
// path is the folder itself.
std::optional<fs::path> safe_relative(std::string_view name) {
    // An absolute name is refused because appending it to the root with operator/ would replace
    // the root.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    fs::path out;
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        if (part == "..")
            return std::nullopt;
        // Empty and "." parts are dropped: "./a//b" becomes "a/b", and "./" becomes the empty
        // path.
        if (!part.empty() && part != ".")
            out /= std::string(part);
        if (slash == std::string_view::npos)
            break;
        name.remove_prefix(slash + 1);
    }
    return out;
}

// Takes the tar stream in pieces of arbitrary size and keeps its place between calls, so a header,
// a file or a long name may be split anywhere. It moves from Header to FileData or Meta, then over
// Padding back to Header, until a zero block leads to Done. After a failed feed the object is not
// meant to go on: its state stays wherever the error struck.
class TarUnpacker {
  public:
    // The folder `root` must exist, since only folders below it are created here.
    explicit TarUnpacker(fs::path root) : root_(std::move(root)) {}

    Result<void> feed(std::string_view data);
    // A stream that stops between two entries would look complete to feed; only the zero block
    // proves that the archive was not cut off.
    Result<void> finish() const {
        if (state_ != State::Done)
            return fail("the update package ends early");
        return {};
    }

  private:
    enum class State { Header, FileData, Meta, Padding, Done };
    enum class MetaKind { Pax, GlobalPax, LongName, LongLink };

    Result<void> on_header();
    Result<void> on_meta_complete();
    Result<fs::path> prepare_parent(const fs::path& relative) const;
    Result<void> clear_place(const fs::path& target) const;
    Result<void> begin_file(const fs::path& relative, unsigned mode, std::uint64_t size);
    Result<void> make_folder(const fs::path& relative, unsigned mode) const;
    Result<void> make_link(const fs::path& relative, std::string_view target) const;
    Result<void> end_file();
    void to_padding(std::uint64_t size) {
        // A size of 1000 leaves 488 bytes in its last block, so 512 - 488 = 24 are skipped. For
        // 1024 the outer remainder turns 512 into 0, and the next block is a header.
        padding_ = (kBlock - size % kBlock) % kBlock;
        state_ = padding_ > 0 ? State::Padding : State::Header;
    }

    fs::path root_;
    State state_ = State::Header;
    std::array<char, kBlock> header_{};
    // Bytes of header_ already collected; on_header runs only when the block is full.
    std::size_t header_fill_ = 0;

    // Bytes still to come of the current file or extended header. The two states never overlap, so
    // they share it.
    std::uint64_t remaining_ = 0;
    std::uint64_t padding_ = 0;
    std::ofstream file_;
    fs::path file_path_;
    unsigned file_mode_ = 0;
    // Kept beside remaining_, which has counted down to 0 by the time end_file needs the size for
    // the padding.
    std::uint64_t file_size_ = 0;

    MetaKind meta_kind_ = MetaKind::Pax;
    std::string meta_;
    std::uint64_t meta_size_ = 0;

    // Set by pax headers and GNU long names for the next entry only.
    std::optional<std::string> next_path_;
    std::optional<std::string> next_link_;
    std::optional<std::uint64_t> next_size_;
};

Result<void> TarUnpacker::feed(std::string_view data) {
    while (!data.empty()) {
        switch (state_) {
            case State::Done:
                return {};  // the zero blocks and record padding after the end
            case State::Header: {
                const std::size_t take = std::min(kBlock - header_fill_, data.size());
                // A header may arrive over several calls, so each part goes behind what is already
                // there.
                std::copy_n(data.data(), take, header_.data() + header_fill_);
                header_fill_ += take;
                data.remove_prefix(take);
                if (header_fill_ == kBlock) {
                    header_fill_ = 0;
                    if (auto ok = on_header(); !ok)
                        return ok;
                }
                break;
            }
            case State::FileData: {
                // The minimum is taken in 64 bits and is never above data.size(), so the cast back
                // to size_t loses nothing.
                const auto take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
                file_.write(data.data(), static_cast<std::streamsize>(take));
                if (!file_)
                    return fail("could not write an unpacked file");
                remaining_ -= take;
                data.remove_prefix(take);
                if (remaining_ == 0) {
                    // end_file also chooses the next state, Padding or Header; without that the
                    // loop would remain in FileData with nothing left to write.
                    if (auto ok = end_file(); !ok)
                        return ok;
                }
                break;
            }
            case State::Meta: {
                const auto take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
                meta_.append(data.data(), take);
                remaining_ -= take;
                data.remove_prefix(take);
                if (remaining_ == 0) {
                    if (auto ok = on_meta_complete(); !ok)
                        return ok;
                    to_padding(meta_size_);
                }
                break;
            }
            case State::Padding: {
                const auto take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(padding_, data.size()));
                padding_ -= take;
                data.remove_prefix(take);
                if (padding_ == 0)
                    state_ = State::Header;
                break;
            }
        }
    }
    return {};
}

Result<void> TarUnpacker::on_header() {
    // One zero block is enough to end the archive; feed ignores whatever follows it in the tar
    // stream.
    if (std::all_of(header_.begin(), header_.end(), [](char c) { return c == '\0'; })) {
        state_ = State::Done;
        return {};
    }
    // Five letters are compared because the POSIX and GNU formats share them and differ in the
    // byte after. Older archives without this mark are refused.
    if (field(header_, 257, 5) != "ustar" || !checksum_matches(header_))
        return fail("the update package is not a valid tar archive");
    const bool posix = header_[262] == '\0';

    auto size = numeric_field(header_, 124, 12);
    if (!size)
        return fail("the update package has an unreadable entry size");
    // A pax size wins over the one in the block, where the usual 11 octal digits end just below 8
    // GiB. The block's own field must still be readable.
    if (next_size_)
        size = next_size_;
    const auto mode = numeric_field(header_, 100, 8).value_or(0644);

    std::string name;
    if (next_path_) {
        name = *next_path_;
    } else {
        // POSIX archives split a long name into a prefix and a name, joined by '/'. GNU archives
        // use that space for other fields, so reading it there would put stray bytes before the
        // name.
        const std::string_view prefix = posix ? field(header_, 345, 155) : std::string_view();
        name = prefix.empty() ? std::string(field(header_, 0, 100))
                              : std::string(prefix) + "/" + std::string(field(header_, 0, 100));
    }
    const std::string link = next_link_ ? *next_link_ : std::string(field(header_, 157, 100));
    next_path_.reset();
    next_link_.reset();
    next_size_.reset();

    const char type = header_[156];
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        // This bounds meta_, which is held in memory. File data has no such limit because it goes
        // straight to disk.
        if (*size > kMaxMetaSize)
            return fail("the update package has an oversized extended header");
        meta_kind_ = type == 'x'   ? MetaKind::Pax
                     : type == 'g' ? MetaKind::GlobalPax
                     : type == 'L' ? MetaKind::LongName
                                   : MetaKind::LongLink;
        meta_.clear();
        meta_size_ = *size;
        remaining_ = *size;
        // With no data to come, the header is completed right here and the next block is a header
        // again.
        if (remaining_ == 0) {
            if (auto ok = on_meta_complete(); !ok)
                return ok;
            state_ = State::Header;
        } else {
            state_ = State::Meta;
        }
        return {};
    }

    // Runs on the final name, whether it came from the block, a pax header or a GNU long name, so
    // no source of names gets around it.
    const auto relative = safe_relative(name);
    if (!relative)
        return fail("the update package holds an unsafe entry name: " + name);

    switch (type) {
        // '0' is a regular file, NUL its older spelling, and '7' a contiguous file, which is
        // unpacked like a regular one. Hard links, devices and pipes reach the default case and
        // fail the whole package.
        case '0':
        case '\0':
        case '7': {
            if (relative->empty())
                return fail("the update package holds a file without a name");
            if (auto ok = begin_file(*relative, static_cast<unsigned>(mode), *size); !ok)
                return ok;
            return {};
        }
        case '5':
            if (auto ok = make_folder(*relative, static_cast<unsigned>(mode)); !ok)
                return ok;
            break;
        case '2':
            if (relative->empty())
                return fail("the update package holds a link without a name");
            if (auto ok = make_link(*relative, link); !ok)
                return ok;
            break;
        default:
            return fail("the update package holds an entry of an unsupported kind: " + name);
    }
    // Folders and links carry no data.
    state_ = State::Header;
    return {};
}

// Interprets the collected text but leaves state_ alone; the callers set it, feed through
// to_padding and on_header directly.
Result<void> TarUnpacker::on_meta_complete() {
    switch (meta_kind_) {
        // Global headers are read past, and their values are not applied to later entries.
        case MetaKind::GlobalPax:
            return {};
        case MetaKind::LongName:
        case MetaKind::LongLink: {
            // GNU writes the name with a NUL at its end; everything from there on is dropped.
            std::string text = meta_.substr(0, meta_.find('\0'));
            (meta_kind_ == MetaKind::LongName ? next_path_ : next_link_) = std::move(text);
            return {};
        }
        case MetaKind::Pax:
            break;
    }
    // Records: "<length> <key>=<value>\n", the length counting the whole record.
    std::string_view rest(meta_);
    while (!rest.empty()) {
        // For "12 path=a/b\n" the space is at 2 and the length is 12. The record starts at 3 and
        // is 12 - 2 - 2 = 8 characters long, "path=a/b", without the line end.
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos || space == 0)
            return fail("the update package has an unreadable extended header");
        std::size_t length = 0;
        for (char c : rest.substr(0, space)) {
            if (c < '0' || c > '9')
                return fail("the update package has an unreadable extended header");
            length = length * 10 + static_cast<std::size_t>(c - '0');
            // Checked after each digit, so a long run of digits stops here before the number can
            // overflow, and the reads and the cut below stay inside `rest`.
            if (length > rest.size())
                return fail("the update package has an unreadable extended header");
        }
        // Refuses a length that ends at or before the space, for which the subtraction below could
        // wrap around.
        if (length <= space + 1 || rest[length - 1] != '\n')
            return fail("the update package has an unreadable extended header");
        const std::string_view record = rest.substr(space + 1, length - space - 2);
        rest.remove_prefix(length);
        const std::size_t eq = record.find('=');
        if (eq == std::string_view::npos)
            return fail("the update package has an unreadable extended header");
        const std::string_view key = record.substr(0, eq);
        const std::string_view value = record.substr(eq + 1);
        if (key == "path") {
            next_path_ = std::string(value);
        } else if (key == "linkpath") {
            next_link_ = std::string(value);
        } else if (key == "size") {
            std::uint64_t v = 0;
            if (value.empty())
                return fail("the update package has an unreadable extended header");
            for (char c : value) {
                // The limit leaves room for one more digit of up to 9, so v * 10 + digit cannot
                // wrap.
                if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10)
                    return fail("the update package has an unreadable extended header");
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            next_size_ = v;
        }
    }
    return {};
}

// Makes the entry's parent folders; none of them may be a symbolic link or a file.
Result<fs::path> TarUnpacker::prepare_parent(const fs::path& relative) const {
    fs::path at = root_;
    for (const fs::path& part : relative.parent_path()) {
        at /= part;
        std::error_code ec;
        // symlink_status looks at the entry itself and does not follow it. With plain status, a
        // link left by an earlier entry would pass as a folder and later files would land wherever
        // it points. A status that cannot be read is no folder either and fails below.
        const fs::file_status st = fs::symlink_status(at, ec);
        if (st.type() == fs::file_type::not_found) {
            // create_directory also returns false without an error when the folder already exists,
            // so both conditions are needed to tell a real failure.
            if (!fs::create_directory(at, ec) && ec)
                return fail("could not create an unpacked folder: " + ec.message());
        } else if (st.type() != fs::file_type::directory) {
            return fail("the update package writes through a link or a file: " + relative.string());
        }
    }
    return root_ / relative;
}

// Removes a file or link that an earlier entry left at `target`; a folder stays and fails.
Result<void> TarUnpacker::clear_place(const fs::path& target) const {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(target, ec);
    if (st.type() == fs::file_type::not_found)
        return {};
    if (st.type() == fs::file_type::directory)
        return fail("the update package replaces a folder with another entry");
    // Removes the link itself, not what it points to.
    if (!fs::remove(target, ec) && ec)
        return fail("could not replace an unpacked file: " + ec.message());
    return {};
}

Result<void> TarUnpacker::begin_file(const fs::path& relative, unsigned mode, std::uint64_t size) {
    auto target = prepare_parent(relative);
    if (!target)
        return std::unexpected(target.error());
    // Must come before open, which would otherwise follow a link at this place and overwrite its
    // target.
    if (auto ok = clear_place(*target); !ok)
        return ok;
    file_.open(*target, std::ios::binary | std::ios::trunc);
    if (!file_)
        return fail("could not create an unpacked file");
    file_path_ = *target;
    file_mode_ = mode;
    file_size_ = size;
    remaining_ = size;
    // An empty file has no data blocks, so it is closed at once and the next block is read as a
    // header.
    if (size == 0)
        return end_file();
    state_ = State::FileData;
    return {};
}

Result<void> TarUnpacker::end_file() {
    // Closing writes out what is still buffered, so a full disk may show up only here.
    file_.close();
    if (file_.fail())
        return fail("could not write an unpacked file");
    std::error_code ec;
    // The mask keeps the nine read, write and execute bits and drops set-user-id, set-group-id and
    // sticky: 04755 becomes 0755.
    fs::permissions(file_path_, static_cast<fs::perms>(file_mode_ & 0777), ec);
    if (ec)
        return fail("could not set an unpacked file's permissions: " + ec.message());
    to_padding(file_size_);
    return {};
}

Result<void> TarUnpacker::make_folder(const fs::path& relative, unsigned mode) const {
    // An empty relative path, from an entry such as "./", stands for the root; only its
    // permissions are changed.
    fs::path target = root_;
    if (!relative.empty()) {
        auto placed = prepare_parent(relative);
        if (!placed)
            return std::unexpected(placed.error());
        target = *placed;
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(target, ec);
        // A folder that is already there is kept with its contents and gets the new mode. A file
        // or link in its place is removed first.
        if (st.type() != fs::file_type::directory) {
            if (auto ok = clear_place(target); !ok)
                return ok;
            if (!fs::create_directory(target, ec) && ec)
                return fail("could not create an unpacked folder: " + ec.message());
        }
    }
    // The owner keeps full access so the rest of the archive can be written inside.
    std::error_code ec;
    // An archived mode of 0555 becomes 0755 here.
    fs::permissions(target, static_cast<fs::perms>((mode & 0777) | 0700), ec);
    if (ec)
        return fail("could not set an unpacked folder's permissions: " + ec.message());
    return {};
}

Result<void> TarUnpacker::make_link(const fs::path& relative, std::string_view target) const {
    if (target.empty() || target.front() == '/')
        return fail("the update package holds a link that points outside: " + relative.string());
    // A link's text counts from the folder that holds it. For "a/b" the target "../x" gives "x"
    // and is accepted, while "../../x" gives "../x" and is refused. This looks at the text alone;
    // check_links_stay_inside later judges how links act together.
    const fs::path resolved = (relative.parent_path() / std::string(target)).lexically_normal();
    if (!resolved.empty() && *resolved.begin() == "..")
        return fail("the update package holds a link that points outside: " + relative.string());
    auto placed = prepare_parent(relative);
    if (!placed)
        return std::unexpected(placed.error());
    if (auto ok = clear_place(*placed); !ok)
        return ok;
    std::error_code ec;
    // The target is stored as written and need not exist yet, since its entry may come later in
    // the archive.
    fs::create_symlink(std::string(target), *placed, ec);
    if (ec)
        return fail("could not create an unpacked link: " + ec.message());
    return {};
}

// Where `relative` (inside `root`) leads once every link on the way is followed within the
// unpacked tree, as a path relative to root; nothing when it leaves the tree or the links
// loop. A link's text alone cannot tell: "d/M -> L/../x" climbs out when "d/L" is itself a
// link to "..".
std::optional<fs::path> resolve_in_tree(const fs::path& root, const fs::path& relative) {
    // Linux gives up after 40 links on one path; so does this.
    constexpr int kMaxLinks = 40;
    int links = 0;
    std::vector<fs::path> done;  // components resolved so far
    std::vector<fs::path> todo(relative.begin(), relative.end());
    std::reverse(todo.begin(), todo.end());  // the next component at the back
    while (!todo.empty()) {
        const fs::path part = todo.back();
        todo.pop_back();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // Going up from the root of the tree means leaving it.
            if (done.empty())
                return std::nullopt;
            done.pop_back();
            continue;
        }
        fs::path at = root;
        for (const auto& d : done)
            at /= d;
        at /= part;
        std::error_code ec;
        // A name that does not exist counts as a plain part, so a dangling link is judged by where
        // it would lead.
        if (!fs::is_symlink(fs::symlink_status(at, ec))) {
            done.push_back(part);
            continue;
        }
        // Counts the links of the whole walk. Two links that point at each other end here at the
        // 41st step instead of looping forever.
        if (++links > kMaxLinks)
            return std::nullopt;
        const fs::path target = fs::read_symlink(at, ec);
        if (ec || target.is_absolute())
            return std::nullopt;
        std::vector<fs::path> parts(target.begin(), target.end());
        // Pushed in reverse so that the target's first part is on top. The link's own name was
        // never added to `done`, so the walk goes on from the folder that holds the link.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            todo.push_back(*it);
    }
    fs::path out;
    for (const auto& d : done)
        out /= d;
    return out;
}

// Every link of the unpacked tree, followed through the others, stays inside it.
Result<void> check_links_stay_inside(const fs::path& root) {
    std::error_code ec;
    // By default this iterator does not enter linked folders, so entries are met under their real
    // paths and a loop of links cannot trap it. It has to run after the last entry, because a
    // later link can change where an earlier one leads.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec))
            continue;
        const fs::path relative = it->path().lexically_relative(root);
        if (!resolve_in_tree(root, relative))
            return fail("the update package holds a link that points outside: " +
                        relative.string());
    }
    // An error ends the loop just as the end of the tree does; without this test a folder that
    // could not be read would count as checked.
    if (ec)
        return fail("could not read the unpacked folder: " + ec.message());
    return {};
}

}  // namespace

namespace {

// Unpacks what `pull` hands out piece by piece (an empty piece: the archive's end).
template <typename Pull>
Result<void> unpack_from(Pull&& pull, const fs::path& folder) {
    z_stream zs{};
    // 16 + window bits: gzip framing only.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
        return fail("could not start decompressing the update package");
    // Declared only after inflateInit2 has succeeded, so that each return below releases zlib's
    // memory.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};

    TarUnpacker tar(folder);
    std::vector<char> out(1 << 16);
    std::string_view in;
    bool in_done = false;
    bool stream_end = false;
    const auto refill = [&]() -> Result<void> {
        // An empty piece sets in_done, after which `pull` is not called again. An empty `in` after
        // a successful refill therefore means the end of the input.
        while (in.empty() && !in_done) {
            auto piece = pull();
            if (!piece)
                return std::unexpected(piece.error());
            in = *piece;
            in_done = in.empty();
        }
        return {};
    };
    while (!stream_end) {
        if (zs.avail_in == 0) {
            if (auto ok = refill(); !ok)
                return ok;
            if (in.empty())
                return fail("the update package ends early");
            // avail_in is narrower than size_t on 64-bit platforms, so a large archive is handed
            // over in slices of at most 1 GiB and `in` keeps the rest.
            const std::size_t take = std::min<std::size_t>(in.size(), 1u << 30);
            // zlib's pointer may lack const depending on how it is built, but inflate only reads
            // its input.
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            zs.avail_in = static_cast<uInt>(take);
            in.remove_prefix(take);
        }
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        // On reaching the end of the stream, inflate compares the gzip checksum and length, so
        // damaged data fails at the latest there. By then files may already have been written.
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return fail("the update package is not a readable gzip archive");
        const std::size_t produced = out.size() - zs.avail_out;
        // feed uses up the whole piece before it returns, so the buffer can be filled again in the
        // next round.
        if (auto ok = tar.feed(std::string_view(out.data(), produced)); !ok)
            return ok;
        if (rc == Z_STREAM_END) {
            stream_end = true;
        } else if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
            if (auto ok = refill(); !ok)
                return ok;
            if (in.empty())
                return fail("the update package ends early");
        }
    }
    // When inflate has used up its slice exactly, the source may still hold more; only asking once
    // more shows whether the archive really ends here. A second gzip stream counts as extra data
    // too.
    if (zs.avail_in == 0) {
        if (auto ok = refill(); !ok)
            return ok;
    }
    if (zs.avail_in != 0 || !in.empty())
        return fail("the update package has data after its archive");
    // finish comes first, so the links are judged only in a complete tree.
    if (auto ok = tar.finish(); !ok)
        return ok;
    return check_links_stay_inside(folder);
}

}  // namespace

Result<void> unpack_package(std::string_view archive, const fs::path& folder) {
    bool given = false;
    return unpack_from(
        [&]() -> Result<std::string_view> {
            // The archive is handed out whole on the first call and an empty piece on the second,
            // which marks the end. An empty archive looks like the end at once and fails as ending
            // early.
            if (given)
                return std::string_view();
            given = true;
            return archive;
        },
        folder);
}

Result<void> unpack_package_file(const fs::path& archive, const fs::path& folder) {
    std::ifstream in(archive, std::ios::binary);
    if (!in)
        return fail("the downloaded update package cannot be read");
    std::vector<char> buffer(1 << 16);
    return unpack_from(
        [&]() -> Result<std::string_view> {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            // The last read usually comes up short and sets eofbit and failbit, which is normal;
            // only badbit means a real read error. gcount then tells how much of the buffer is
            // filled, and 0 at the end of the file gives the empty piece.
            if (in.bad())
                return fail("the downloaded update package cannot be read");
            // The view is valid only until the next call, which overwrites the buffer. That works
            // because unpack_from pulls only when both `in` and zlib's input are used up.
            return std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount()));
        },
        folder);
}

}  // namespace tarnwick::commands::updater
