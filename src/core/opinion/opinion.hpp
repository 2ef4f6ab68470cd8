// A binomial subjective-logic opinion: belief, disbelief, uncertainty and base rate.
#pragma once

#include <cstdint>
#include <string>

namespace qelt {

struct Opinion {
    float b = 0.0f;
    float d = 0.0f;
    float u = 0.0f;
    float a = 0.0f;

    Opinion() = default;
    // Stores the values, then validates: a rejected opinion is never constructed.
    Opinion(float b_, float d_, float u_, float a_ = 0.0f);

    // Stores the values first, so a rejected call leaves them in place.
    void set_parameters(float b_, float d_, float u_, float a_ = 0.0f);

    // Throws std::range_error unless each field is in [0, 1] and b + d + u = 1
    // within 1e-6. NaN fails no comparison and so passes.
    void validate_opinions() const;

    float projected_probability() const;

    // Discounts this opinion by the belief of `trust`. The inputs are read
    // before `out` is written, so `out` may be either of them.
    void trust_discounting(const Opinion& trust, Opinion& out) const;

    float calculate_conflict(const Opinion& reference) const;

    std::string to_string() const;
    // Writes the text form and a newline to the C standard output stream.
    void print_opinion() const;

    // Its fields in their saved order (ensemble/classifier_snapshot.hpp).
    static constexpr std::uint32_t kSavedFormat = 1;
    template <class Self, class Visit>
    static void saved_fields(Self& self, Visit&& visit) {
        visit("b", self.b), visit("d", self.d), visit("u", self.u), visit("a", self.a);
    }
};

}  // namespace qelt
