#pragma once

// Files a run makes for the user are noted in the process's run folder while they are not
// yet owned by a stored result: the name before its exclusive create, and again once it is
// created. A process killed meanwhile leaves the notes behind, and the next start removes
// what they name (unless a stored result owns it), so a retry finds the names free and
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
// removed what it made.
class OutputLedgerScope {
  public:
    explicit OutputLedgerScope(std::string_view owner);
    OutputLedgerScope(const OutputLedgerScope&) = delete;
    OutputLedgerScope& operator=(const OutputLedgerScope&) = delete;
    ~OutputLedgerScope();

  private:
    std::filesystem::path file_;
    std::filesystem::path previous_;
};

// Before the exclusive create of `path`.
void note_output_intent(const std::filesystem::path& path);
// After it succeeded.
void note_output_created(const std::filesystem::path& path);

// An output a dead run made (or had just reserved) and noted, with the owner of its ledger.
struct NotedOutput {
    std::string owner;
    std::filesystem::path path;
    bool operator==(const NotedOutput&) const = default;
};

// The outputs the ledgers in the dead run's folder `run_dir` name that the run made: every
// name noted as created, and a name noted only before its create when an empty file stands
// there that was made after the note (one made before it is someone else's). Only regular
// files, never a link.
std::vector<NotedOutput> unfinished_outputs(const std::filesystem::path& run_dir);

// Whether a stored result of `owner` holds `path`: such a file stays.
using OutputIsOwned =
    std::function<bool(std::string_view owner, const std::filesystem::path& path)>;

// Removes each noted output that is still a regular file and that `owned` does not claim;
// returns how many went.
std::size_t remove_unowned_outputs(const std::vector<NotedOutput>& outputs,
                                   const OutputIsOwned& owned);

}  // namespace tarnwick::platform
