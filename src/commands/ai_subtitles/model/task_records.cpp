/*
 * Writes task groups and subtasks as JSON, and works out from a subtask's type and options which
 * phases it reports and which keys it reads. JSON is produced along two paths: the to_json methods
 * build a document through group_json, subtask_json and listed_json, while the append_json methods
 * write the same keys in the same order straight into a string. A field added to one path must
 * therefore be added to the other. Both paths call planned_phases and required_keys as they write,
 * so those lists are derived each time and are not stored in the record.
 */
#include "commands/ai_subtitles/model/task_records.h"

#include "commands/ai_subtitles/model/json_write.h"
#include "commands/ai_subtitles/model/subtask_plan.h"
#include "engine/engine_types.h"

#include <cmath>
#include <variant>
#include <type_traits>
#include <utility>

namespace tarnwick::commands::ai_subtitles {

namespace {

// A copy of the value from a const record, a move from an expiring one.
template <typename O>
utils::OrderedJson or_null(O&& value) {
    // The test asks only whether a value is present, so a time of 0 is written as 0 and an empty
    // text as "", not as null.
    return value ? utils::OrderedJson(*std::forward<O>(value)) : utils::OrderedJson(nullptr);
}

// Takes the nested record by const reference even when the outer record is expiring, so payloads
// are never moved from.
template <typename T>
utils::OrderedJson record_or_null(const std::optional<T>& value) {
    return value ? value->to_json() : utils::OrderedJson(nullptr);
}

// Group deduces to a const reference from the const& method and to a plain TaskGroup from the &&
// one. Each forward touches just the member named after it, which is why g can be forwarded more
// than once.
template <typename Group>
utils::OrderedJson group_json(Group&& g) {
    // 8 is the number of keys assigned below, as 15 is in subtask_json and 2 in listed_json;
    // change it together with the keys.
    utils::OrderedJson out = json_object(8);
    out["id"] = std::forward<Group>(g).id;
    out["source_file"] = std::forward<Group>(g).source_file;
    out["source_type"] = ai_subtitles::to_json(g.source_type);
    out["status"] = ai_subtitles::to_json(g.status);
    out["metadata"] = record_or_null(g.metadata);
    out["created_at"] = g.created_at;
    out["updated_at"] = g.updated_at;
    out["completed_at"] = or_null(g.completed_at);
    return out;
}

utils::OrderedJson texts_json(const std::vector<std::string_view>& texts) {
    utils::OrderedJson list = utils::OrderedJson::array();
    for (std::string_view text : texts)
        list.push_back(std::string(text));
    return list;
}

// A comma precedes every element but the first: two texts give ["groq","gemini"] and an empty list
// gives [].
void append_texts(std::string& out, const std::vector<std::string_view>& texts) {
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ',';
        append_json_string(out, texts[i]);
    }
    out += ']';
}

// Forwards only the four text members; the payload records, enumerations and times are read in
// place.
template <typename Task>
utils::OrderedJson subtask_json(Task&& t) {
    utils::OrderedJson out = json_object(15);
    out["id"] = std::forward<Task>(t).id;
    out["group_id"] = std::forward<Task>(t).group_id;
    out["task_type"] = ai_subtitles::to_json(t.task_type);
    out["status"] = ai_subtitles::to_json(t.status);
    out["depends_on"] = or_null(std::forward<Task>(t).depends_on);
    out["input"] = record_or_null(t.input);
    out["output"] = record_or_null(t.output);
    out["options"] = record_or_null(t.options);
    out["error"] = record_or_null(t.error);
    out["phase"] = or_null(std::forward<Task>(t).phase);
    out["created_at"] = t.created_at;
    out["started_at"] = or_null(t.started_at);
    out["completed_at"] = or_null(t.completed_at);
    // By now an expiring record has given up id, group_id, depends_on and phase. The two plans
    // still come out right because they read only task_type and options, so neither of those may
    // be moved out above.
    out["planned_phases"] = texts_json(planned_phases(t));
    out["required_keys"] = texts_json(required_keys(t));
    return out;
}

template <typename Listed>
utils::OrderedJson listed_json(Listed&& g) {
    utils::OrderedJson out = json_object(2);
    out["group"] = group_json(std::forward<Listed>(g).group);
    utils::OrderedJson list = utils::OrderedJson::array();
    // Reserving needs the underlying array, which get_ref exposes; list must already be an array
    // for this call.
    list.get_ref<utils::OrderedJson::array_t&>().reserve(g.subtasks.size());
    for (auto& subtask : g.subtasks) {
        // The loop variable is an lvalue even when g is expiring, so whether to copy or move has
        // to be decided from the deduced type Listed.
        if constexpr (std::is_lvalue_reference_v<Listed>)
            list.push_back(subtask_json(subtask));
        else
            list.push_back(subtask_json(std::move(subtask)));
    }
    out["subtasks"] = std::move(list);
    return out;
}

// Nested records still go through their own to_json(); only the outer record is written without
// building a document.
template <typename T>
void append_record_or_null(std::string& out, const std::optional<T>& value) {
    if (value)
        append_json_value(out, value->to_json());
    else
        out += "null";
}

void append_text_or_null(std::string& out, const std::optional<std::string>& value) {
    if (value)
        append_json_string(out, *value);
    else
        out += "null";
}

void append_int_or_null(std::string& out, const std::optional<std::int64_t>& value) {
    if (value)
        append_json_int(out, *value);
    else
        out += "null";
}

}  // namespace

// Leaves the key out for an absent field, unlike the group and subtask records, which write null.
// Metadata with nothing set becomes {}.
utils::OrderedJson TaskGroupMetadata::to_json() const {
    utils::OrderedJson out = json_object(5);
    // JSON has no NaN or infinity, so a present but non-finite duration keeps its key with a null
    // value, while an absent one has no key.
    if (duration) {
        out["duration"] =
            std::isfinite(*duration) ? utils::OrderedJson(*duration) : utils::OrderedJson(nullptr);
    }
    if (file_size)
        out["file_size"] = *file_size;
    if (subtitle_count)
        out["subtitle_count"] = *subtitle_count;
    if (language)
        out["language"] = *language;
    if (output_dir)
        out["output_dir"] = *output_dir;
    return out;
}

std::string TaskGroupMetadata::to_json_text() const {
    return utils::dump_json(to_json());
}

// The other two overloads end up here. Single reads are not checked one by one; finish is the
// place where the outcome is decided, so out must not be used before it. The name list has to
// match the fields read below.
Result<TaskGroupMetadata> TaskGroupMetadata::from_json(const utils::JsonNode& node) {
    using namespace utils::json_value;
    utils::RecordReader r(node, "struct TaskGroupMetadata",
                          {"duration", "file_size", "subtitle_count", "language", "output_dir"});
    TaskGroupMetadata out;
    r.optional("duration", out.duration, f64);
    r.optional("file_size", out.file_size, i64);
    r.optional("subtitle_count", out.subtitle_count, i32);
    r.optional("language", out.language, text);
    r.optional("output_dir", out.output_dir, text);
    return r.finish(std::move(out));
}

Result<TaskGroupMetadata> TaskGroupMetadata::from_json(const utils::Json& value) {
    return from_json(utils::JsonNode::from(value));
}

Result<TaskGroupMetadata> TaskGroupMetadata::from_json_text(std::string_view text) {
    return utils::read_json_text(text, [](const utils::JsonNode& n) { return from_json(n); });
}

utils::OrderedJson TaskGroup::to_json() const& {
    return group_json(*this);
}

// id and source_file are handed over as expiring values, so don't read them from this group
// afterwards. The metadata and the times are left as they were.
utils::OrderedJson TaskGroup::to_json() && {
    return group_json(std::move(*this));
}

std::string TaskGroup::to_json_text() const {
    std::string out;
    append_json(out);
    return out;
}

// Appends without clearing out, which lets TaskGroupWithSubtasks nest the group inside its own
// text. Each literal after the first carries the comma that ends the previous value, so a key
// can't be dropped or moved without checking the punctuation around it. The order follows
// group_json.
void TaskGroup::append_json(std::string& out) const {
    out += R"({"id":)";
    append_json_string(out, id);
    out += R"(,"source_file":)";
    append_json_string(out, source_file);
    out += R"(,"source_type":)";
    append_json_string(out, to_text(source_type));
    out += R"(,"status":)";
    append_json_string(out, to_text(status));
    out += R"(,"metadata":)";
    append_record_or_null(out, metadata);
    out += R"(,"created_at":)";
    append_json_int(out, created_at);
    out += R"(,"updated_at":)";
    append_json_int(out, updated_at);
    out += R"(,"completed_at":)";
    append_int_or_null(out, completed_at);
    out += '}';
}

utils::OrderedJson SubTask::to_json() const& {
    return subtask_json(*this);
}

utils::OrderedJson SubTask::to_json() && {
    return subtask_json(std::move(*this));
}

std::string SubTask::to_json_text() const {
    std::string out;
    append_json(out);
    return out;
}

// Works like TaskGroup::append_json and has to follow the key order of subtask_json, including the
// two derived lists at the end.
void SubTask::append_json(std::string& out) const {
    out += R"({"id":)";
    append_json_string(out, id);
    out += R"(,"group_id":)";
    append_json_string(out, group_id);
    out += R"(,"task_type":)";
    append_json_string(out, to_text(task_type));
    out += R"(,"status":)";
    append_json_string(out, to_text(status));
    out += R"(,"depends_on":)";
    append_text_or_null(out, depends_on);
    out += R"(,"input":)";
    append_record_or_null(out, input);
    out += R"(,"output":)";
    append_record_or_null(out, output);
    out += R"(,"options":)";
    append_record_or_null(out, options);
    out += R"(,"error":)";
    append_record_or_null(out, error);
    out += R"(,"phase":)";
    append_text_or_null(out, phase);
    out += R"(,"created_at":)";
    append_json_int(out, created_at);
    out += R"(,"started_at":)";
    append_int_or_null(out, started_at);
    out += R"(,"completed_at":)";
    append_int_or_null(out, completed_at);
    out += R"(,"planned_phases":)";
    append_texts(out, planned_phases(*this));
    out += R"(,"required_keys":)";
    append_texts(out, required_keys(*this));
    out += '}';
}

utils::OrderedJson TaskGroupWithSubtasks::to_json() const& {
    return listed_json(*this);
}

utils::OrderedJson TaskGroupWithSubtasks::to_json() && {
    return listed_json(std::move(*this));
}

// Places commas between subtasks only, so a group without any ends in "subtasks":[]}.
std::string TaskGroupWithSubtasks::to_json_text() const {
    std::string out = R"({"group":)";
    group.append_json(out);
    out += R"(,"subtasks":[)";
    for (std::size_t i = 0; i < subtasks.size(); ++i) {
        if (i > 0)
            out += ',';
        subtasks[i].append_json(out);
    }
    out += "]}";
    return out;
}

// What a subtask will do (subtask_plan.h).
namespace {

// A subtask of this type without its own options runs with the pipeline's in-memory defaults.
TranscribeWithRefineOptions pipeline_options(const SubTask& subtask) {
    // Options of another kind count as no options: get_if yields null for them and the defaults
    // below are used.
    if (subtask.options) {
        if (const auto* own = std::get_if<TranscribeWithRefineOptions>(&subtask.options->value))
            return *own;
    }
    // These are the values of a default-constructed struct, not those of reading_defaults(), which
    // serves the reading of JSON.
    return {};
}

// The model name alone selects the speech provider, whose id doubles as the name of the key.
std::string_view speech_key(std::string_view model) {
    return engine::SpeechProviderKind::from_str(model).provider.id();
}

// Gives an empty name when the subtask has no options or has options of another kind; speech_key
// then receives that empty name. Use the view while the subtask is alive and unchanged, as
// required_keys does.
std::string_view transcribe_model(const SubTask& subtask) {
    if (subtask.options) {
        if (const auto* own = std::get_if<TranscribeOptions>(&subtask.options->value))
            return own->model;
    }
    return {};
}

}  // namespace

// False only when all three features are off. With refinement "none" and glossary "off", enabling
// speakers is enough to make it true. The modes are compared as exact text, so any other spelling
// counts as switched on.
bool pipeline_needs_gemini(const TranscribeWithRefineOptions& options) {
    return !(options.refinement_mode == "none" && options.glossary_mode == "off" &&
             !options.enable_speakers);
}

// Narrower than pipeline_needs_gemini: a refinement mode other than "none" and "audio", without
// pre-analysis, needs Gemini but uploads nothing.
bool pipeline_uploads_audio(const TranscribeWithRefineOptions& options) {
    return options.refinement_mode == "audio" || options.wants_pre_analysis();
}

// Only TranscribeWithRefine depends on its options; for the other types the answer is fixed by the
// type.
bool subtask_needs_gemini(const SubTask& subtask) {
    switch (subtask.task_type) {
        case SubTaskType::TranscribeWithRefine:
            return pipeline_needs_gemini(pipeline_options(subtask));
        case SubTaskType::Refine:
        case SubTaskType::Transcript:
        case SubTaskType::Translate:
            return true;
        case SubTaskType::Transcribe:
        case SubTaskType::BurnIn:
            return false;
    }
    return false;
}

// The texts are string literals, so the returned views outlive the subtask. Only the pipeline's
// list varies with its options.
std::vector<std::string_view> planned_phases(const SubTask& subtask) {
    switch (subtask.task_type) {
        case SubTaskType::TranscribeWithRefine: {
            const TranscribeWithRefineOptions o = pipeline_options(subtask);
            std::vector<std::string_view> phases{"preparing", "extracting", "transcribing"};
            // Pre-analysis also makes pipeline_uploads_audio true, so "analyzing" is never listed
            // without "uploading" before it. Audio refinement without pre-analysis gives
            // preparing, extracting, transcribing, uploading, refining, saving.
            if (pipeline_uploads_audio(o))
                phases.push_back("uploading");
            if (o.wants_pre_analysis())
                phases.push_back("analyzing");
            // Depends on the mode alone: with refinement "none" and speakers enabled, Gemini is
            // needed although no "refining" phase is listed.
            if (o.refinement_mode != "none")
                phases.push_back("refining");
            phases.push_back("saving");
            return phases;
        }
        case SubTaskType::Transcript:
            return {"preparing_transcript", "generating", "saving"};
        case SubTaskType::Translate:
            return {"preparing_translate", "translating", "saving"};
        case SubTaskType::BurnIn:
            return {"preparing_video", "probing", "rendering", "verifying", "saving"};
        case SubTaskType::Transcribe:
            return {"preparing", "extracting", "transcribing", "saving"};
        case SubTaskType::Refine:
            return {"preparing", "analyzing", "refining", "saving"};
    }
    return {"preparing", "saving"};
}

// The speech key comes from the model in the options, and "gemini" follows it when the pipeline
// needs it. A model whose provider id is "groq", with refinement on, gives groq, gemini; with
// refinement, glossary and speakers all off it gives groq alone.
std::vector<std::string_view> required_keys(const SubTask& subtask) {
    switch (subtask.task_type) {
        case SubTaskType::Transcribe:
            return {speech_key(transcribe_model(subtask))};
        case SubTaskType::TranscribeWithRefine: {
            const TranscribeWithRefineOptions o = pipeline_options(subtask);
            if (pipeline_needs_gemini(o))
                return {speech_key(o.transcribe_model), "gemini"};
            return {speech_key(o.transcribe_model)};
        }
        case SubTaskType::Refine:
        case SubTaskType::Transcript:
        case SubTaskType::Translate:
        case SubTaskType::BurnIn:
            break;
    }
    // Refine, Transcript and Translate get "gemini" here, and BurnIn gets an empty list. Asking
    // subtask_needs_gemini keeps the keys in line with its answer for these types.
    return subtask_needs_gemini(subtask) ? std::vector<std::string_view>{"gemini"}
                                         : std::vector<std::string_view>{};
}

}  // namespace tarnwick::commands::ai_subtitles
