/*
 * Decides for each request whether a fake's own answer goes out or a failure in its place. `apply`
 * checks the path, draws a kind by weight from the seeded generator and counts it under one lock,
 * then builds the reply outside that lock. The generator, the counts and the server error number
 * are shared by all requests, so the outcome depends on the order in which requests arrive.
 */
#include "support/fake_chaos.h"

#include <array>
#include <numeric>
#include <utility>

namespace tarnwick::testing {

namespace {

// Neutral texts: a limit to wait out and a failure on the service's side, never a quota or a
// key problem (those end a run for good).
constexpr const char* kRateLimitBody =
    R"({"error":{"message":"Rate limit reached, please retry shortly.","type":"requests",)"
    R"("code":"rate_limit_exceeded"}})";
constexpr std::array<int, 3> kServerStatuses{500, 502, 503};

bool covers(const std::vector<std::string>& patterns, const std::string& path) {
    if (patterns.empty())
        return true;
    for (const std::string& p : patterns) {
        if (!p.empty() && p.back() == '*' ? path.starts_with(p.substr(0, p.size() - 1)) : path == p)
            return true;
    }
    return false;
}

FakeReply cut_body(FakeReply reply) {
    // A reply that goes out in pieces loses its last one and its closing chunk.
    if (!reply.pieces.empty()) {
        // A lone piece is halved instead of removed: with no pieces left, the reply would no
        // longer count as one sent in pieces.
        if (reply.pieces.size() > 1)
            reply.pieces.pop_back();
        else
            reply.pieces[0].resize(reply.pieces[0].size() / 2);
        reply.drop_after = 0;
        return reply;
    }
    // The body itself stays whole and only the point of the drop is set, at byte 50 of 100, so the
    // length announced is still the full one.
    reply.drop_after = reply.body.size() / 2;
    return reply;
}

}  // namespace

// These names are the keys of `counts`, so renaming one changes what callers have to look up.
const char* chaos_kind_name(ChaosKind kind) {
    switch (kind) {
        case ChaosKind::Ok:
            return "ok";
        case ChaosKind::RateLimited:
            return "rate_limited";
        case ChaosKind::RateLimitedHinted:
            return "rate_limited_hinted";
        case ChaosKind::ServerError:
            return "server_error";
        case ChaosKind::ResetMidBody:
            return "reset_mid_body";
        case ChaosKind::Stall:
            return "stall";
        case ChaosKind::TruncatedStream:
            return "truncated_stream";
        case ChaosKind::MalformedJson:
            return "malformed_json";
    }
    return "?";
}

ChaosMonkey::ChaosMonkey(std::uint64_t seed, ChaosMix mix) : rng_(seed), mix_(std::move(mix)) {}

// Changes the generator, so the caller must hold `mu_`. One number is taken per draw, and none
// when all weights are 0.
ChaosKind ChaosMonkey::draw() {
    // The order of the rows matters: moving one changes which kinds a given seed yields.
    const std::array<std::pair<ChaosKind, unsigned>, 8> weights{{
        {ChaosKind::Ok, mix_.ok},
        {ChaosKind::RateLimited, mix_.rate_limited},
        {ChaosKind::RateLimitedHinted, mix_.rate_limited_hinted},
        {ChaosKind::ServerError, mix_.server_error},
        {ChaosKind::ResetMidBody, mix_.reset_mid_body},
        {ChaosKind::Stall, mix_.stall},
        {ChaosKind::TruncatedStream, mix_.truncated_stream},
        {ChaosKind::MalformedJson, mix_.malformed_json},
    }};
    unsigned total = 0;
    for (const auto& w : weights)
        total += w.second;
    // Also keeps the remainder below from dividing by zero.
    if (total == 0)
        return ChaosKind::Ok;
    std::uint64_t pick = rng_() % total;
    // Walks the weights and takes each off the pick. With ok 1 and rate_limited 2 the total is 3:
    // a pick of 0 is Ok; a pick of 2 is not below 1, becomes 1, and that is below 2, so
    // RateLimited. A weight of 0 can never be above the pick.
    for (const auto& [kind, weight] : weights) {
        if (pick < weight)
            return kind;
        pick -= weight;
    }
    return ChaosKind::Ok;
}

FakeReply ChaosMonkey::apply(const RecordedRequest& request, FakeReply reply) {
    ChaosKind kind;
    std::size_t server_error = 0;
    {
        std::lock_guard lock(mu_);
        // Leaves before the draw, so paths outside the mix neither use up a random number nor show
        // in the counts.
        if (!covers(mix_.paths, request.path))
            return reply;
        kind = draw();
        ++counts_[chaos_kind_name(kind)];
        // The number is taken under the lock, so server errors sent side by side still go through
        // the statuses in turn: 0 gives 500, 1 gives 502, 2 gives 503, 3 gives 500 again.
        if (kind == ChaosKind::ServerError)
            server_error = server_errors_++;
    }
    switch (kind) {
        case ChaosKind::Ok:
            return reply;
        case ChaosKind::RateLimited:
            return FakeReply::json(429, kRateLimitBody);
        case ChaosKind::RateLimitedHinted: {
            FakeReply r = FakeReply::json(429, kRateLimitBody);
            r.headers.emplace_back("Retry-After", std::to_string(mix_.retry_after_secs));
            return r;
        }
        case ChaosKind::ServerError: {
            const int status = kServerStatuses[server_error % kServerStatuses.size()];
            return FakeReply::json(
                status, R"({"error":{"message":"The server had an error while processing )"
                        R"(your request.","type":"server_error","code":)" +
                            std::to_string(status) + "}}");
        }
        // Both kinds share one cut, which goes by the shape of the reply, pieces or body; the two
        // differ in the name they are counted under.
        case ChaosKind::ResetMidBody:
        case ChaosKind::TruncatedStream:
            return cut_body(std::move(reply));
        // The pieces are cleared so that the reply goes out as a plain body, and an empty body
        // gets a filler so that there is something left to withhold when the connection drops at
        // byte 0.
        case ChaosKind::Stall: {
            FakeReply r = std::move(reply);
            r.delay = mix_.stall_for;
            r.pieces.clear();
            if (r.body.empty())
                r.body = "{}";
            r.drop_after = 0;
            return r;
        }
        case ChaosKind::MalformedJson: {
            // Half of {"text":"hi"}, 13 characters, is {"text, sent with status 200, so the client
            // only notices when it parses. A body of at most one byte leaves nothing, and the
            // unfinished text below stands in.
            FakeReply r = FakeReply::json(200, reply.body.substr(0, reply.body.size() / 2));
            if (r.body.empty())
                r.body = "{\"text\":";
            return r;
        }
    }
    return reply;
}

std::map<std::string, std::size_t> ChaosMonkey::counts() const {
    std::lock_guard lock(mu_);
    return counts_;
}

}  // namespace tarnwick::testing
