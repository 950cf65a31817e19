#pragma once

// Files a run makes for the user are noted in the process's run folder while they are not
// yet owned by a stored result: the name before its exclusive create, and again once it is
// created; a finished file moved onto its final name is noted with the identity of the file
// it moves before the move. A process killed meanwhile leaves the notes behind, and the next start
// removes what they name (unless a stored result owns it), so a retry finds the names free and
// writes what an uninterrupted run writes.
//
// Notes go to the ledger opened on the calling thread; with none open nothing is noted.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// Opens a ledger for `owner` (a subtask id) on this thread for the scope's life, and
// removes it when the scope ends: by then the owner's result is stored, or the run has
// removed what it made, or the ledger was kept (keep_output_ledger).
class OutputLedgerScope {
  public:
    explicit OutputLedgerScope(std::string_view owner);
    OutputLedgerScope(const OutputLedgerScope&) = delete;
    OutputLedgerScope& operator=(const OutputLedgerScope&) = delete;
    ~OutputLedgerScope();

  private:
    std::filesystem::path file_;
    std::filesystem::path previous_;
    bool previous_kept_ = false;
};

// The ledger open on this thread outlives its scope: the owner's result is not stored yet
// (it waits in memory for the database), and until it is, a kill must still leave what the
// run made to the next start's sweep. Returns the ledger's file for drop_output_ledger; empty
// with none open.
std::filesystem::path keep_output_ledger();
// Removes a ledger kept past its scope, once its owner's result is stored (or never will be).
void drop_output_ledger(const std::filesystem::path& file);
// The ledger open on this thread is no longer kept (its owner's result is stored after all):
// its scope removes it, as if it had never been kept.
void release_output_ledger();
// Whether `file` is a ledger kept and not dropped yet, or a dead run's adopted and not swept
// yet: the removal of the run folder at quit leaves it (and its folder) to the next start, as
// a kill would.
bool is_kept_output_ledger(const std::filesystem::path& file);

// Moves the ledgers of the dead run's folder `run_dir` into `keeper` (this process's run
// folder beside it), so that their notes outlive the dead folder until what they name has
// been swept: a kill before the sweep leaves them to the start after.
void adopt_output_ledgers(const std::filesystem::path& run_dir,
                          const std::filesystem::path& keeper);
// Removes the ledgers adopted so far: what they name has been swept, or stays for good.
void drop_adopted_output_ledgers();

// Before the exclusive create of `path`.
void note_output_intent(const std::filesystem::path& path);
// After it succeeded.
void note_output_created(const std::filesystem::path& path);
// Before the file (device `device`, inode `inode`) is moved onto `path`: whatever stands
// under the name with that identity later is this run's.
void note_output_publish(const std::filesystem::path& path, std::uint64_t device,
                         std::uint64_t inode);

// The owner's result could not be stored: its text and the identity (device, inode) of each
// of `files` as they stand now go into the ledger `ledger` (keep_output_ledger), synced, so
// that a quit or a kill before the store leaves the end to the next start rather than its
// files to the sweep. False when it could not be written.
bool note_output_end(const std::filesystem::path& ledger, std::string_view text,
                     const std::vector<std::filesystem::path>& files);

// A second place for the end of `owner`: `file`, made now with room for an end, so that the end
// can still be written there when its disk has filled up meanwhile. noted_ends reads it as a
// ledger (its name must start as theirs, "outputs-"). False when it could not be made.
bool reserve_output_end(const std::filesystem::path& file, std::string_view owner);
// Writes the end as note_output_end does, into the file reserve_output_end made (in place:
// its reserved room is used, no new block needed for an end of usual size), synced.
bool note_output_end_in(const std::filesystem::path& file, std::string_view owner,
                        std::string_view text, const std::vector<std::filesystem::path>& files);

// An end a dead run noted: its owner, its text, and whether every file it named still is the
// one it named (a regular file of the same device and inode).
struct NotedEnd {
    std::string owner;
    std::string text;
    std::vector<std::filesystem::path> files;
    bool intact = false;
};
std::vector<NotedEnd> noted_ends(const std::filesystem::path& run_dir);

// An output a dead run made (or had just reserved) and noted, with the owner of its ledger.
struct NotedOutput {
    std::string owner;
    std::filesystem::path path;
    bool operator==(const NotedOutput&) const = default;
};

// The outputs the ledgers in the dead run's folder `run_dir` name that the run made: every
// name noted as created, a name noted only before its create when an empty file stands
// there that was made after the note (one made before it is someone else's), and a name
// noted before a move when the file there is the one moved. Only regular files, never a
// link.
std::vector<NotedOutput> unfinished_outputs(const std::filesystem::path& run_dir);

// Whether a stored result of `owner` holds `path`: such a file stays.
using OutputIsOwned =
    std::function<bool(std::string_view owner, const std::filesystem::path& path)>;

// Removes each noted output that is still a regular file and that `owned` does not claim;
// returns how many went.
std::size_t remove_unowned_outputs(const std::vector<NotedOutput>& outputs,
                                   const OutputIsOwned& owned);

// Removes what the ledger open on this thread notes as made by its run (as unfinished_outputs
// would find it after a kill) and `owned` does not claim, for a run whose result its row will
// not hold; returns how many went.
std::size_t remove_current_ledger_outputs(const OutputIsOwned& owned);

}  // namespace tarnwick::platform
