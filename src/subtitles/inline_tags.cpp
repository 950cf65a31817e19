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
        i += tag->length;
    }
    return true;
}

}  // namespace

bool is_style_tag_name(std::string_view name) {
    return name == "i" || name == "b" || name == "u" || name == "font";
}

std::string keep_style_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto tag = markup_tag_at(text, i);
        if (!tag) {
            out.push_back(text[i++]);
            continue;
        }
        if (is_style_tag_name(tag->name))
            out.append(text.substr(i, tag->length));
        i += tag->length;
    }
    return out;
}

bool has_style_tags(std::string_view text) {
    return !each_tag(text, [](const MarkupTag& tag, std::string_view) {
        return !is_style_tag_name(tag.name);
    });
}

bool style_tags_balanced(std::string_view text) {
    std::vector<std::string_view> open;
    const bool each = each_tag(text, [&open](const MarkupTag& tag, std::string_view) {
        if (!is_style_tag_name(tag.name))
            return false;
        if (!tag.closing) {
            open.push_back(tag.name);
            return true;
        }
        if (open.empty() || open.back() != tag.name)
            return false;
        open.pop_back();
        return true;
    });
    return each && open.empty();
}

bool style_tags_fit(std::string_view answer, std::string_view source) {
    if (!style_tags_balanced(answer))
        return false;
    std::vector<std::string_view> allowed;
    each_tag(source, [&allowed](const MarkupTag& tag, std::string_view written) {
        if (is_style_tag_name(tag.name) && !tag.closing)
            allowed.push_back(written);
        return true;
    });
    return each_tag(answer, [&allowed](const MarkupTag& tag, std::string_view written) {
        return tag.closing || std::find(allowed.begin(), allowed.end(), written) != allowed.end();
    });
}

}  // namespace tarnwick::subtitles
