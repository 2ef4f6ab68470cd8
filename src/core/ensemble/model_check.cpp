// What a model record read back may hold: each field within the range that
// the record's setters and the calls keep it in. Fields that the caller sets
// freely (name, predictions, bonuses) and those made from them (the latest
// sample's opinions, the penalty) may hold anything.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "ensemble/model.hpp"
#include "steps/opinion_math.hpp"

namespace qelt {

namespace {

[[noreturn]] void refuse(const std::string& problem) { throw std::invalid_argument(problem); }

// Within [low, high]; NaN, which no comparison rejects, passes, as it passes
// the opinion check.
bool within(float value, float low, float high) { return !(value < low) && !(value > high); }

// In general notation, as the text forms show floats.
std::string general(float value) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return std::string(text, static_cast<std::size_t>(length));
}

std::string holding(const char* field, const Opinion& opinion) {
    return std::string(field) + " holds " + opinion.to_string();
}

// A trust is what set_initial_trust_opinion and trust_from_mcc accept, a
// valid opinion, or the zero opinion of a model never given one.
void check_trust(const Opinion& trust) {
    const bool zero = trust.b == 0.0f && trust.d == 0.0f && trust.u == 0.0f && trust.a == 0.0f;
    if (!zero && steps::invalid_opinion(trust.b, trust.d, trust.u, trust.a)) {
        refuse(holding("trust", trust) + ": " + steps::kInvalidOpinionMessage);
    }
}

// What a penalty leaves of a trust whose fields lie in [0, 1]: the offset is
// clamped to [−d, b], so b and d stay in [0, b + d], b + d at most 2 (a NaN
// uncertainty passes the opinion check whatever the masses add up to); a
// dogmatic trust moves 0.05 further, which takes b below 0 by that and the
// shift's rounding to single precision (b − (b + 0.05 rounded), over every
// float b in [0, 1], is least at b = 0.2000000179: −0.05000001192). The
// uncertainty and base rate are as constructed (0) or copied from the trust.
constexpr float kLeastModifiedBelief = -0x1.9999ap-5f;
constexpr float kMostModifiedMass = 2.0f;

void check_modified_trust(const Opinion& modified) {
    if (!within(modified.b, kLeastModifiedBelief, kMostModifiedMass) || !within(modified.d, 0.0f, kMostModifiedMass) ||
        !within(modified.u, 0.0f, 1.0f) || !within(modified.a, 0.0f, 1.0f)) {
        refuse(holding("modified_trust", modified) +
               ", which no penalty leaves of a trust (b in [-0.05, 2], d in [0, 2], u and a in [0, 1])");
    }
}

void check_not_negative(const char* field, float value) {
    if (value < 0.0f) refuse(std::string(field) + " is " + general(value) + ", below 0");
}

// A count of samples, and of those the share that a true label bore out.
void check_counters(const char* all_name, std::int64_t all, const char* right_name, std::int64_t right) {
    if (all < 0) refuse(std::string(all_name) + " is " + std::to_string(all) + ", not a count of samples");
    if (right < 0 || right > all) {
        refuse(std::string(right_name) + " is " + std::to_string(right) + ", not a count of the " +
               std::to_string(all) + " samples of " + all_name);
    }
}

}  // namespace

void BSL_SM::check(const BSL_SM& record) {
    check_trust(record.trust);
    check_modified_trust(record.modified_trust);
    // No operation writes it: a prediction's opinion is dogmatic.
    if (record.information_opinion.u != 0.0f) {
        refuse(holding("information_opinion", record.information_opinion) + ", which is not dogmatic (u = 0)");
    }
    check_not_negative("conflict", record.conflict);  // a distance
    check_not_negative("conflict_count", record.state.count);
    check_counters("pcumulative_conflict", record.pcumulative_conflict, "pconflict_TP", record.pconflict_TP);
    check_counters("ncumulative_conflict", record.ncumulative_conflict, "nconflict_TN", record.nconflict_TN);
}

}  // namespace qelt
