#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <vector>

#include "bindings.hpp"
#include "opinion/operators.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

void bind_opinion_functions(nb::module_& m) {
    // Sequences arrive as copies in a contiguous vector.
    m.def("average_fusion",
          [](const std::vector<Opinion>& all_opinions) { return average_fusion(all_opinions); },
          "all_opinions"_a);
    m.def("modify_trust", &modify_trust, "trust"_a, "offset"_a, "out"_a);
    m.def("uncertainty_product",
          [](const std::vector<Opinion>& all_opinions, std::int32_t exception_index) {
              return uncertainty_product(all_opinions, exception_index);
          },
          "all_opinions"_a, "exception_index"_a);
}

void bind_opinion(nb::module_& m) {
    nb::class_<Opinion>(m, "Opinion")
        .def(nb::init<>())
        .def(nb::init<float, float, float, float>(), "b"_a, "d"_a, "u"_a, "a"_a = 0)
        .def("__str__", &Opinion::to_string)
        .def("validate_opinions", &Opinion::validate_opinions)
        .def("set_parameters", &Opinion::set_parameters, "b"_a, "d"_a, "u"_a, "a"_a = 0)
        // `reference` is taken by value, so it may be the very same object as self.
        .def("calculate_conflict",
             [](const Opinion& self, Opinion reference) {
                 return self.calculate_conflict(reference);
             },
             "reference"_a)
        .def("trust_discounting", &Opinion::trust_discounting, "trust"_a, "out"_a)
        .def("projected_probability", &Opinion::projected_probability)
        .def("print_opinion", &Opinion::print_opinion)
        .def_rw("b", &Opinion::b)
        .def_rw("d", &Opinion::d)
        .def_rw("u", &Opinion::u)
        .def_rw("a", &Opinion::a);
}

}  // namespace qelt::bindings
