#include "main/command_table.h"

#include "commands/ai_subtitles/model/create_request.h"
#include "commands/ai_subtitles/scheduler/group_cancel.h"
#include "commands/ai_subtitles/scheduler/scheduler.h"
#include "commands/ai_subtitles/scheduler/subtask_retry.h"
#include "commands/ai_subtitles/store/task_commands.h"
#include "commands/api_keys/api_key_commands.h"
#include "commands/api_keys/api_key_tests.h"
#include "commands/environment/environment.h"
#include "commands/subtitle_burn/preview_commands.h"
#include "commands/subtitle_burn/preview_script.h"
#include "commands/subtitle_refine/deprecated_command.h"
#include "commands/transcription_core/probe_media.h"
#include "commands/updater/connectivity_probe.h"
#include "commands/updater/network_config.h"
#include "commands/updater/update_commands.h"
#include "commands/video_transcript/transcript_command.h"
#include "opener/opener_commands.h"
#include "system/frontend_log.h"
#include "system/greet.h"
#include "system/system_commands.h"

namespace tarnwick::main {

// One line per command: its name, where it runs (direct = on the dispatching thread, task = on
// the worker pool), its handler and its arguments in lower camel case. A handler takes the
// argument values in this order, optionally after `const CommandContext&`.
CommandTable build_command_table() {
    namespace sys = system;
    CommandTable t;

    t.add(direct("greet", sys::greet, text("name")));

    // Settings, system information and task status.
    t.add(task("get_settings", sys::get_settings));
    t.add(
        task("update_settings", sys::update_settings, record("settings", sys::read_app_settings)));
    t.add(task("get_system_info", sys::get_system_info));
    t.add(task(
        "get_task_status",
        [](const CommandContext& ctx, const std::string& id) {
            return sys::get_task_status(ctx.clock(), id);
        },
        text("taskId")));
    t.add(task("cancel_task", sys::cancel_task, text("taskId")));
    t.add(task("log_frontend_event", sys::log_frontend_event,
               record("event", sys::read_frontend_log_event)));

    // Environment check and version information.
    t.add(task("check_environment", commands::environment::check_environment,
               optional_boolean("force")));
    t.add(task("get_app_version_info", commands::environment::get_app_version_info));

    // Links, files and folders handed to the desktop.
    t.add(task("open_external_url", opener::open_external_url, text("url")));
    t.add(task("open_file", opener::open_file, text("path")));
    t.add(task("reveal_item_in_dir", opener::reveal_item_in_dir, text("path")));

    // Updates. The network configuration and the probe answer in the envelope; the other four
    // answer bare and reject with an UPDATE_ code. The pending package is process-wide.
    namespace upd = commands::updater;
    t.add(task("get_updater_network_config", upd::get_updater_network_config));
    t.add(task("probe_updater_connectivity", [] { return upd::probe_updater_connectivity(); }));
    t.add(task("check_latest_update", upd::check_latest_update,
               record("options", upd::read_update_request_options)));
    t.add(task(
        "download_latest_update",
        [](const upd::UpdateRequestOptions& options, const std::shared_ptr<Channel>& on_event) {
            return upd::download_latest_update(
                upd::pending_update_state(), options,
                [on_event](const utils::OrderedJson& message) { on_event->send(message); });
        },
        record("options", upd::read_update_request_options), channel("onEvent")));
    t.add(task(
        "install_downloaded_update",
        [](const std::optional<std::string>& expected) {
            return upd::install_downloaded_update(upd::pending_update_state(), expected);
        },
        optional_text("expectedVersion")));
    t.add(direct("clear_downloaded_update",
                 [] { return upd::clear_downloaded_update(upd::pending_update_state()); }));

    // Media probing: duration and size of a file the user adds; always an envelope.
    t.add(task("probe_media", commands::transcription_core::probe_media, text("path")));

    // API keys. Failures reject with their bare text; a key test's verdict is an envelope.
    t.add(task(
        "save_api_key",
        [](const CommandContext& ctx, const std::string& provider, const std::string& key) {
            return commands::api_keys::save_api_key(provider, key, ctx.clock());
        },
        text("provider"), text("key")));
    t.add(task("delete_api_key", commands::api_keys::delete_api_key, text("provider")));
    t.add(task("get_api_key_status", commands::api_keys::get_api_key_status, text("provider")));
    t.add(task(
        "test_groq_api_key",
        [](const CommandContext& ctx, const std::optional<std::string>& key) {
            return commands::api_keys::test_groq_api_key(key, ctx.clock());
        },
        optional_text("key")));
    t.add(task(
        "test_openai_api_key",
        [](const CommandContext& ctx, const std::optional<std::string>& key) {
            return commands::api_keys::test_openai_api_key(key, ctx.clock());
        },
        optional_text("key")));
    t.add(task(
        "test_gemini_api_key",
        [](const CommandContext& ctx, const std::optional<std::string>& key) {
            return commands::api_keys::test_gemini_api_key(key, ctx.clock());
        },
        optional_text("key")));

    // AI task groups. list, get and delete reject every failure with its bare text; create
    // only a missing database, answering its other failures in the envelope.
    namespace ai = commands::ai_subtitles;
    t.add(task(
        "create_ai_task_group",
        [](const CommandContext& ctx, const ai::CreateTaskGroupRequest& req) {
            return ai::create_ai_task_group(&ctx.events(), req, ctx.clock());
        },
        record("req",
               [](const utils::JsonNode& v) { return ai::CreateTaskGroupRequest::from_json(v); })));
    t.add(task("list_ai_task_groups",
               [](const CommandContext& ctx) { return ai::list_ai_task_groups(&ctx.events()); }));
    t.add(task(
        "get_ai_task_group",
        [](const CommandContext& ctx, const std::string& id) {
            return ai::get_ai_task_group(&ctx.events(), id);
        },
        text("groupId")));
    t.add(task(
        "delete_ai_task_group",
        [](const CommandContext& ctx, const std::string& id) {
            return ai::delete_ai_task_group(&ctx.events(), id);
        },
        text("groupId")));
    // Scheduling: a pass on demand, cancel of a group, retry of a subtask. All three reject
    // failures with their bare text.
    t.add(task("start_ai_scheduler",
               [](const CommandContext& ctx) { return ai::start_ai_scheduler(&ctx.events()); }));
    t.add(task(
        "cancel_ai_task_group",
        [](const CommandContext& ctx, const std::string& id) {
            return ai::cancel_ai_task_group(&ctx.events(), id, ctx.clock());
        },
        text("groupId")));
    t.add(task(
        "retry_ai_subtask",
        [](const CommandContext& ctx, const std::string& id) {
            return ai::retry_ai_subtask(&ctx.events(), id);
        },
        text("subtaskId")));
    // A transcription whose refinement fell back refines its kept first pass again; and when
    // the Gemini cooldown that holds back waiting work ends.
    t.add(task(
        "refine_ai_subtask_again",
        [](const CommandContext& ctx, const std::string& id) {
            return ai::refine_ai_subtask_again(&ctx.events(), id);
        },
        text("subtaskId")));
    // A translation that left lines in the source language sends only those lines again.
    t.add(task(
        "translate_ai_subtask_rest",
        [](const CommandContext& ctx, const std::string& id) {
            return ai::translate_ai_subtask_rest(&ctx.events(), id);
        },
        text("subtaskId")));
    t.add(task("get_gemini_cooldown",
               [](const CommandContext& ctx) { return ai::get_gemini_cooldown(ctx.clock()); }));

    // Refinement runs only inside the transcribe-with-refine subtask. The old command still
    // decodes its argument, then rejects every call with a bare text pointing there.
    namespace refine = commands::subtitle_refine;
    t.add(task("refine_subtitles", refine::refine_subtitles,
               record("req", [](const utils::JsonNode& v) {
                   return refine::RefineSubtitlesRequest::from_json(v);
               })));

    // A Markdown transcript beside a verbose JSON file: the envelope on success, the bare text
    // on failure.
    namespace vt = commands::video_transcript;
    t.add(task("generate_transcript", vt::generate_transcript,
               record("req", [](const utils::JsonNode& v) {
                   return vt::GenerateTranscriptRequest::from_json(v);
               })));

    // The burn-in screen's font picker and live preview; always an envelope.
    namespace burn = commands::subtitle_burn;
    t.add(task("list_subtitle_burn_fonts", burn::list_subtitle_burn_fonts));
    t.add(task("load_subtitle_burn_cues", burn::load_subtitle_burn_cues,
               record("req", [](const utils::JsonNode& v) {
                   return burn::LoadSubtitleBurnCuesRequest::from_json(v);
               })));
    t.add(task("build_subtitle_burn_preview", burn::build_subtitle_burn_preview,
               record("req", [](const utils::JsonNode& v) {
                   return burn::BuildSubtitleBurnPreviewRequest::from_json(v);
               })));

    return t;
}

const CommandTable& command_table() {
    static const CommandTable table = build_command_table();
    return table;
}

}  // namespace tarnwick::main
