/*
 * Applies the shared step formulas to one opinion's fields. The four-value constructor and
 * set_parameters validate what they store, while discounting writes its result unchecked.
 */
#include "opinion/opinion.hpp"

#include <cstdio>
#include <stdexcept>

#include "steps/opinion_math.hpp"

namespace qelt {

namespace {
constexpr const char* kTextFormat = "b = %g, d = %g, u = %g, a = %g";
}

Opinion::Opinion(float b_, float d_, float u_, float a_) : b(b_), d(d_), u(u_), a(a_) {
    validate_opinions();
}

void Opinion::set_parameters(float b_, float d_, float u_, float a_) {
    b = b_;
    d = d_;
    u = u_;
    a = a_;
    validate_opinions();
}

void Opinion::validate_opinions() const {
    if (steps::invalid_opinion(b, d, u, a)) throw std::range_error(steps::kInvalidOpinionMessage);
}

float Opinion::projected_probability() const { return steps::projected_probability(b, u, a); }

void Opinion::trust_discounting(const Opinion& trust, Opinion& out) const {
    // Belief and disbelief lost to the trust become uncertainty: trust belief 0.5 on b = 0.6, d =
    // 0.2 gives 0.3, 0.1 and u = 0.6.
    const steps::Discounted<float> discounted = steps::discount(trust.b, b, d);
    const float base_rate = a;
    out.b = discounted.b;
    out.d = discounted.d;
    out.u = discounted.u;
    out.a = base_rate;
}

float Opinion::calculate_conflict(const Opinion& reference) const {
    const float distance = steps::magnitude(reference.projected_probability() - projected_probability());
    // Scaled by both certainties, so a fully uncertain opinion conflicts with nothing: distance
    // 0.5 with u = 0.5 and 0.2 gives 0.5 × 0.5 × 0.8 = 0.2.
    return distance * ((1.0f - reference.u) * (1.0f - u));
}

std::string Opinion::to_string() const {
    // A float under %g takes at most 12 characters, so the text stays near 70 and `length` never
    // exceeds the buffer; recheck this if the format grows.
    char text[128];
    const int length = std::snprintf(text, sizeof text, kTextFormat, static_cast<double>(b),
                                     static_cast<double>(d), static_cast<double>(u),
                                     static_cast<double>(a));
    return std::string(text, static_cast<std::size_t>(length));
}

void Opinion::print_opinion() const {
    std::printf("%s\n", to_string().c_str());
}

}  // namespace qelt
