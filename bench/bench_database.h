#pragma once

// A fresh database with the real schema in a temporary folder, for benchmarks. With `install`
// it also becomes the process database (get_db), which the commands under test read.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "database/database.h"
#include "platform/temp_path.h"

namespace tarnwick::bench {

class TempBenchDatabase {
  public:
    TempBenchDatabase(const std::string& prefix, bool install) : installed_(install) {
        auto dir = platform::TempDir::create(prefix);
        if (!dir)
            std::abort();
        dir_.emplace(std::move(*dir));
        auto db = database::Database::open(dir_->path());
        if (!db)
            std::abort();
        pool_.emplace(db->pool);
        if (install)
            database::DB().store(std::move(*db));
    }
    ~TempBenchDatabase() {
        if (installed_)
            database::DB().reset();
    }
    TempBenchDatabase(const TempBenchDatabase&) = delete;
    TempBenchDatabase& operator=(const TempBenchDatabase&) = delete;

    const database::Pool& pool() const { return *pool_; }

  private:
    bool installed_;
    std::optional<platform::TempDir> dir_;
    std::optional<database::Pool> pool_;
};

}  // namespace tarnwick::bench
