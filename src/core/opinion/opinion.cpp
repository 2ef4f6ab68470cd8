#include "opinion/opinion.hpp"

#include <cstdio>
#include <stdexcept>

#include "opinion/validity.hpp"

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
    if (!is_valid_opinion(b, d, u, a)) throw std::range_error(kInvalidOpinionMessage);
}

std::string Opinion::to_string() const {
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
