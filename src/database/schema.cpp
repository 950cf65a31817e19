/*
 * Runs each schema statement on a connection borrowed from the pool for that call.
 */
#include "database/schema.h"

namespace tarnwick::database {

Result<void> initialize_schema(const Pool& pool) {
    // The arrays differ in length; spans give both one type to loop over.
    for (const auto group : {std::span<const std::string_view>(kTableStatements),
                             std::span<const std::string_view>(kIndexStatements)}) {
        for (const auto sql : group) {
            if (auto done = pool.execute(sql); !done) {
                return std::unexpected(std::move(done.error()));
            }
        }
    }
    return {};
}

}  // namespace tarnwick::database
