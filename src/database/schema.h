#pragma once

// The schema of "tarnwick.db". There is no migration step: every start runs these
// statements, and an existing table is left exactly as it is.

#include <array>
#include <string_view>

#include "database/pool.h"
#include "utils/result.h"

namespace tarnwick::database {

inline constexpr std::array<std::string_view, 5> kTableStatements = {
    "CREATE TABLE IF NOT EXISTS preferences (key TEXT PRIMARY KEY, value TEXT NOT NULL, "
    "updated_at INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS ai_task_groups (id TEXT PRIMARY KEY, source_file TEXT NOT NULL, "
    "source_type TEXT NOT NULL DEFAULT 'media', status TEXT NOT NULL DEFAULT 'queued', "
    "metadata TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
    "completed_at INTEGER)",

    "CREATE TABLE IF NOT EXISTS ai_subtasks (id TEXT PRIMARY KEY, group_id TEXT NOT NULL, "
    "task_type TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', depends_on TEXT, "
    "input TEXT, output TEXT, options TEXT, error TEXT, phase TEXT, created_at INTEGER NOT NULL, "
    "started_at INTEGER, completed_at INTEGER, "
    "FOREIGN KEY (group_id) REFERENCES ai_task_groups(id) ON DELETE CASCADE)",

    "CREATE TABLE IF NOT EXISTS ai_glossary_terms (id TEXT PRIMARY KEY, "
    "task_group_id TEXT NOT NULL, term TEXT NOT NULL, translation TEXT, "
    "keep_original INTEGER NOT NULL DEFAULT 0, notes TEXT, created_at INTEGER NOT NULL, "
    "FOREIGN KEY (task_group_id) REFERENCES ai_task_groups(id) ON DELETE CASCADE)",

    "CREATE TABLE IF NOT EXISTS ai_speaker_profiles (id TEXT PRIMARY KEY, "
    "task_group_id TEXT NOT NULL, speaker_id TEXT NOT NULL, voice_description TEXT, "
    "role TEXT, gender TEXT, name TEXT, created_at INTEGER NOT NULL, "
    "FOREIGN KEY (task_group_id) REFERENCES ai_task_groups(id) ON DELETE CASCADE)",
};

inline constexpr std::array<std::string_view, 6> kIndexStatements = {
    "CREATE INDEX IF NOT EXISTS idx_ai_task_groups_status ON ai_task_groups(status)",
    "CREATE INDEX IF NOT EXISTS idx_ai_task_groups_created_at ON ai_task_groups(created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_ai_subtasks_group_id ON ai_subtasks(group_id)",
    "CREATE INDEX IF NOT EXISTS idx_ai_subtasks_status ON ai_subtasks(status)",
    "CREATE INDEX IF NOT EXISTS idx_glossary_task_group ON ai_glossary_terms(task_group_id)",
    "CREATE INDEX IF NOT EXISTS idx_speakers_task_group ON ai_speaker_profiles(task_group_id)",
};

// Runs the table statements, then the index statements, one at a time and outside any
// transaction; stops at the first failure and returns its error (what ran before stays).
Result<void> initialize_schema(const Pool& pool);

}  // namespace tarnwick::database
