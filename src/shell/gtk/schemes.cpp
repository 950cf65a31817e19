/*
 * Answers the web view's requests for two custom URI schemes, one from embedded assets and one
 * from files on disk. register_schemes hands WebKit the two serve functions, with the shared
 * SchemeConfig as their user data. Both cut the path out of the URI with uri_path, look it up or
 * have the scope resolve it, and finish the request exactly once, with a response or through
 * finish_error. Bodies held in memory go through finish_bytes, while whole files and ranges that
 * reach the end of a file are streamed from the open file.
 */
#include "shell/gtk/schemes.h"

#include <brotli/decode.h>
#include <libsoup/soup.h>

#include <cstring>
#include <string_view>

#include "logger/log.h"
#include "logger/redaction.h"
#include "shell/asset_protocol.h"
#include "shell/content_policy.h"

namespace tarnwick::shell::gtk {

namespace {

constexpr std::string_view kTarget = logger::targets::kApp;
// A bounded range is read into memory; larger ones are cut to this, which the Content-Range
// header tells the player (it then asks for the rest).
constexpr std::uint64_t kMaxRangeInMemory = 32ull << 20;

// The error stays owned by this function: WebKit reads it during the finish call and does not free
// it. Callers return right after, since a request may be finished only once.
void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
    GError* err = g_error_new_literal(G_IO_ERROR, code, message);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

// Takes over the caller's reference to `headers`, because WebKit's header setter keeps it. A
// caller must not unref them after this call, whereas a path that ends in finish_error has to
// unref them itself.
void finish_bytes(WebKitURISchemeRequest* request, std::string bytes, const std::string& type,
                  SoupMessageHeaders* headers, int status = 200, const char* reason = nullptr) {
    // WebKit may read the stream after this function has returned, so the string moves to the heap
    // and the GBytes deletes it. The data pointer has to come from this heap object, since a short
    // string stores its characters inside itself.
    auto* copy = new std::string(std::move(bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(
        copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), reason);
    if (headers != nullptr)
        webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    // Only the local references go here. The response holds the stream and the stream holds the
    // bytes, so the string lives until WebKit has finished with them.
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
}

// The path part of a URI: after "scheme://host", before "?" or "#".
std::string_view uri_path(std::string_view uri) {
    auto start = uri.find("://");
    if (start == std::string_view::npos)
        return {};
    auto slash = uri.find('/', start + 3);
    if (slash == std::string_view::npos)
        return "/";
    auto path = uri.substr(slash);
    // With no "?" or "#" this is npos, and substr then keeps the whole path.
    auto end = path.find_first_of("?#");
    return path.substr(0, end);
}

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
    const auto* config = static_cast<const SchemeConfig*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    // `assets` is dereferenced unchecked, so it must be set before the first request arrives; the
    // same holds for `scope` in serve_asset.
    const auto* asset = find_embedded_asset(*config->assets, uri_path(uri));
    if (asset == nullptr) {
        finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
        return;
    }
    std::string bytes = decompress_asset(*asset);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The policy is sent with HTML pages only, because it governs the page that loads scripts,
    // styles and images.
    if (is_html_path(asset->path)) {
        soup_message_headers_append(headers, "Content-Security-Policy", config->policy.c_str());
    }
    // "no-cache" lets the web view store the asset but makes it check again before reuse.
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    finish_bytes(request, std::move(bytes), mime_type_for(asset->path), headers);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto* config = static_cast<const SchemeConfig*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    auto path = config->scope->resolve_request(uri_path(uri));
    if (!path) {
        logger::warn(
            kTarget,
            "[Asset] Refused a file outside the asset scope: " + logger::sanitize_path_for_log(uri),
            {{"reason", path.error().text()}});
        finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "not allowed on the asset scope");
        return;
    }

    // From here on every exit must either hand these headers to a response or unref them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                std::string(kAppOrigin).c_str());
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");

    GFile* file = g_file_new_for_path(path->c_str());
    // One error variable serves both calls: the query runs only if the open succeeded, so it is
    // still null when the second call may set it.
    GError* err = nullptr;
    GFileInputStream* in = g_file_read(file, nullptr, &err);
    GFileInfo* info = in != nullptr ? g_file_input_stream_query_info(
                                          in, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, &err)
                                    : nullptr;
    g_object_unref(file);
    if (in == nullptr || info == nullptr) {
        // Has to be read before the error is freed. Only a missing file is reported as not found;
        // other failures become a general one.
        const bool missing = err != nullptr && err->code == G_IO_ERROR_NOT_FOUND;
        if (err != nullptr)
            g_error_free(err);
        if (in != nullptr)
            g_object_unref(in);
        soup_message_headers_unref(headers);
        finish_error(request, missing ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_FAILED,
                     "cannot read the file");
        return;
    }
    const auto size = static_cast<std::uint64_t>(g_file_info_get_size(info));
    g_object_unref(info);
    const std::string type = mime_type_for(path->string());

    SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range_text =
        req_headers != nullptr ? soup_message_headers_get_one(req_headers, "Range") : nullptr;
    // `range_text` points into the request's headers. The result is one of three cases: an
    // unsatisfiable range, a byte range, or neither, which serves the whole file.
    auto range = parse_range_header(
        range_text ? std::optional<std::string_view>(range_text) : std::nullopt, size);

    if (std::holds_alternative<Unsatisfiable>(range)) {
        soup_message_headers_append(headers, "Content-Range",
                                    ("bytes */" + std::to_string(size)).c_str());
        g_object_unref(in);
        finish_bytes(request, {}, type, headers, 416, "Range Not Satisfiable");
        return;
    }
    if (auto* r = std::get_if<ByteRange>(&range)) {
        ByteRange part = *r;
        // Must come before the Content-Range header is built and before `to_end` is worked out. A
        // request for bytes 0 to 99999999 becomes 0 to 33554431, which is exactly 32 MiB.
        if (part.length() > kMaxRangeInMemory)
            part.last = part.first + kMaxRangeInMemory - 1;
        soup_message_headers_append(headers, "Content-Range", content_range(part, size).c_str());
        // `last` is inclusive, so in a file of 1000 bytes only a range ending at 999 reaches the
        // end. Such a range can be streamed, as the file runs out just where the range does; one
        // that stops earlier is read into memory so that no byte past it is sent.
        const bool to_end = part.last + 1 == size;
        if (!g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(part.first), G_SEEK_SET, nullptr,
                             nullptr)) {
            g_object_unref(in);
            soup_message_headers_unref(headers);
            finish_error(request, G_IO_ERROR_FAILED, "cannot seek in the file");
            return;
        }
        if (to_end) {
            // Stream the rest of the file.
            WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(
                G_INPUT_STREAM(in), static_cast<gint64>(part.length()));
            webkit_uri_scheme_response_set_content_type(resp, type.c_str());
            webkit_uri_scheme_response_set_status(resp, 206, "Partial Content");
            webkit_uri_scheme_response_set_http_headers(resp, headers);
            webkit_uri_scheme_request_finish_with_response(request, resp);
            g_object_unref(resp);
            g_object_unref(in);
            return;
        }
        std::string bytes(part.length(), '\0');
        gsize got = 0;
        // read_all may succeed with fewer bytes when the file ends early. That counts as a failure
        // too, because the headers already name the full range.
        if (!g_input_stream_read_all(G_INPUT_STREAM(in), bytes.data(), bytes.size(), &got, nullptr,
                                     nullptr) ||
            got != bytes.size()) {
            g_object_unref(in);
            soup_message_headers_unref(headers);
            finish_error(request, G_IO_ERROR_FAILED, "cannot read the file");
            return;
        }
        g_object_unref(in);
        finish_bytes(request, std::move(bytes), type, headers, 206, "Partial Content");
        return;
    }
    // No range applies, so the stream is handed over at its start. The response takes its own
    // reference, which is why the local one is dropped below.
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(G_INPUT_STREAM(in), static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(in);
}

}  // namespace

std::string decompress_asset(const EmbeddedAsset& asset) {
    std::string out(asset.original_size, '\0');
    // Goes in as the room in `out` and comes back as the number of bytes written.
    std::size_t out_size = out.size();
    if (asset.original_size == 0)
        return out;
    // Output shorter than the recorded size is refused like a decoder error, so a partly unpacked
    // asset is never returned.
    if (BrotliDecoderDecompress(asset.size, asset.data, &out_size,
                                reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != asset.original_size) {
        return {};
    }
    return out;
}

void register_schemes(WebKitWebContext* context, const SchemeConfig* config) {
    const std::string app(kAppScheme);
    const std::string asset(kAssetScheme);
    // The cast only fits WebKit's untyped user data; the serve functions turn it back into a const
    // pointer. The null destroy callback means WebKit never frees the config.
    webkit_web_context_register_uri_scheme(context, app.c_str(), serve_app,
                                           const_cast<SchemeConfig*>(config), nullptr);
    webkit_web_context_register_uri_scheme(context, asset.c_str(), serve_asset,
                                           const_cast<SchemeConfig*>(config), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, app.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, asset.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset.c_str());
}

}  // namespace tarnwick::shell::gtk
