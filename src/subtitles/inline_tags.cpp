/*
 * Filters and checks the markup tags in cue texts. Every walk asks markup_tag_at at each position:
 * where no tag starts, the character is plain text, otherwise the walk jumps over the whole tag.
 * The checks run on each_tag, which can stop early, and the filters on with_tags_where, which
 * copies. style_tags_fit builds on style_tags_balanced and then compares the answer's opening tags
 * with the source's.
 */
#include "subtitles/inline_tags.h"

#include <algorithm>
#include <vector>

#include "language_utils/subtitle_text.h"

namespace tarnwick::subtitles {

namespace {

using language_utils::markup_tag_at;
using language_utils::MarkupTag;

// Calls `on_tag(tag, written)` for each markup tag of the text, in order; stops at the first
// call that returns false and says so.
template <typename OnTag>
bool each_tag(std::string_view text, OnTag&& on_tag) {
    for (std::size_t i = 0; i < text.size();) {
        const auto tag = markup_tag_at(text, i);
        if (!tag) {
            ++i;
            continue;
        }
        if (!on_tag(*tag, text.substr(i, tag->length)))
            return false;
        // Jumping the full length keeps characters inside a tag from being tried as the start of
        // another.
        i += tag->length;
    }
    return true;
}

// The text with the tags `keep` says yes to, and no other; a ruby's readings go with theirs.
template <typename Keep>
std::string with_tags_where(std::string_view text, Keep&& keep) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto tag = markup_tag_at(text, i);
        if (!tag) {
            out.push_back(text[i++]);
            continue;
        }
        // A non-zero length is skipped without asking keep, so a ruby's reading goes whatever keep
        // would say.
        if (const std::size_t ruby = language_utils::ruby_annotation_length(text, i, *tag)) {
            i += ruby;
            continue;
        }
        if (keep(*tag))
            out.append(text.substr(i, tag->length));
        i += tag->length;
    }
    return out;
}

}  // namespace

bool is_style_tag_name(std::string_view name) {
    // Classes are cut off at the first dot, "c.yellow" to "c"; without a dot find gives npos and
    // the whole name stays.
    name = name.substr(0, name.find('.'));
    return name == "i" || name == "b" || name == "u" || name == "font" || name == "v" ||
           name == "c" || name == "lang";
}

// Names what goes rather than what stays, so a tag not listed survives, unlike in keep_style_tags.
// "<v Roger><i>Hi</i></v>" becomes "<i>Hi</i>".
std::string drop_vtt_only_tags(std::string_view text) {
    return with_tags_where(text, [](const MarkupTag& tag) {
        const std::string_view name = language_utils::tag_base_name(tag);
        return name != "v" && name != "c" && name != "lang" && name != "ruby";
    });
}

std::string close_voice_spans(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    bool open = false;
    // Puts the close ahead of trailing blanks and line feeds already copied, so it ends on the
    // voice's own last line and not at the start of the next.
    const auto close_before_blanks = [&out] {
        std::size_t end = out.size();
        while (end > 0 && (out[end - 1] == '\n' || out[end - 1] == ' ' || out[end - 1] == '\t'))
            --end;
        out.insert(end, "</v>");
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto tag = markup_tag_at(text, i);
        if (!tag) {
            out.push_back(text[i++]);
            continue;
        }
        if (language_utils::tag_base_name(*tag) == "v") {
            // Runs before the new tag is copied, so the earlier voice closes ahead of it. A voice
            // with its own close has already reset open and gets no second one.
            if (!tag->closing && open)
                close_before_blanks();
            open = !tag->closing;
        }
        out.append(text.substr(i, tag->length));
        i += tag->length;
    }
    if (open)
        close_before_blanks();
    return out;
}

std::string keep_style_tags(std::string_view text) {
    return with_tags_where(text, [](const MarkupTag& tag) { return is_style_tag_name(tag.name); });
}

bool has_style_tags(std::string_view text) {
    // The callback returns false on a style tag, so a walk that stopped early means one was found.
    return !each_tag(text, [](const MarkupTag& tag, std::string_view) {
        return !is_style_tag_name(tag.name);
    });
}

bool style_tags_balanced(std::string_view text) {
    // A stack of the names still open. "<i><b>x</i></b>" fails at "</i>" because "b" is on top. A
    // voice without its close counts as unbalanced, so close_voice_spans has to run first where
    // such spans may occur.
    std::vector<std::string_view> open;
    const bool each = each_tag(text, [&open](const MarkupTag& tag, std::string_view) {
        if (!is_style_tag_name(tag.name))
            return false;
        const std::string_view name = language_utils::tag_base_name(tag);
        if (!tag.closing) {
            open.push_back(name);
            return true;
        }
        if (open.empty() || open.back() != name)
            return false;
        open.pop_back();
        return true;
    });
    // The walk catches wrong tags and wrong order; a leftover name is a tag never closed, as in
    // "<i>x".
    return each && open.empty();
}

bool style_tags_fit(std::string_view answer, std::string_view source) {
    if (!style_tags_balanced(answer))
        return false;
    // Views into source, compared character for character. Entries are not used up, so an answer
    // may repeat one of the source's tags.
    std::vector<std::string_view> allowed;
    each_tag(source, [&allowed](const MarkupTag& tag, std::string_view written) {
        if (is_style_tag_name(tag.name) && !tag.closing)
            allowed.push_back(written);
        return true;
    });
    return each_tag(answer, [&allowed](const MarkupTag& tag, std::string_view written) {
        // Closing tags need no look-up, since the balance check has already matched each with an
        // opening tag.
        return tag.closing || std::find(allowed.begin(), allowed.end(), written) != allowed.end();
    });
}

}  // namespace tarnwick::subtitles
