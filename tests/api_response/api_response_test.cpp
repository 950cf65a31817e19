/*
 * Pins the exact JSON text of API replies and the plain text form of their errors. Comparing whole
 * strings fixes the key order, the absence of spaces, and the nulls written for a missing result,
 * error or details.
 */
#include <gtest/gtest.h>

#include "api_response/api_response.h"

namespace tarnwick::api_response {
namespace TARNWICK_UNITY_ID {

using utils::OrderedJson;

TEST(ApiResponse, SerialisesEveryShapeCompactlyWithAllThreeKeys) {
    struct Case {
        const char* name;
        ApiResponse reply;
        const char* text;
    };
    // The keys go in as z, then a, and the expected text has them in that order, so a container
    // that sorts its keys would fail the case.
    OrderedJson details = OrderedJson::object();
    details["z"] = 1;
    details["a"] = OrderedJson::array({true, "x"});
    const Case cases[] = {
        {"empty result", ApiResponse::ok_empty(), R"({"success":true,"data":null,"error":null})"},
        {"empty list", ApiResponse::ok(OrderedJson::array()),
         R"({"success":true,"data":[],"error":null})"},
        {"failure", ApiResponse::fail("FILE_NOT_FOUND", "File does not exist"),
         R"({"success":false,"data":null,"error":{"code":"FILE_NOT_FOUND","message":"File does not exist","details":null}})"},
        {"details kept as given", ApiResponse::fail(ApiError("X", "m", details)),
         R"({"success":false,"data":null,"error":{"code":"X","message":"m","details":{"z":1,"a":[true,"x"]}}})"},
        {"escaping", ApiResponse::fail("Q", "say \"hi\"\\\n caf\xC3\xA9"),
         "{\"success\":false,\"data\":null,\"error\":{\"code\":\"Q\",\"message\":\"say "
         "\\\"hi\\\"\\\\\\n caf\xC3\xA9\",\"details\":null}}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply.to_json_text(), c.text) << c.name;
    }
}

TEST(ApiError, TextFormLeavesDetailsOut) {
    // The details hold a word that appears nowhere else, so any leak of them into the text breaks
    // the comparison.
    ApiError e("INVALID_EXTERNAL_URL", "Unsupported external URL", OrderedJson("hidden"));
    EXPECT_EQ(e.to_text(), "[INVALID_EXTERNAL_URL] Unsupported external URL");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::api_response
