/*
 * Exposes the subjective-logic opinion type and the free functions that combine opinions. The
 * algebra itself lives in Opinion and the operators header; the code here adapts arguments,
 * documents the rules and supplies pickling and copying. A saved state carries the raw bits of the
 * fields and is read back without validation, so a copy or pickle keeps even an invalid opinion or
 * a NaN as it was. Unlike the bound models, opinions have no lock of their own.
 */
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <vector>

#include "bindings.hpp"
#include "opinion/operators.hpp"
#include "pickling.hpp"
#include "reprs.hpp"
#include "saved_state.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

namespace {

// What the codec needs of an opinion: nothing beyond its fields.
struct NoContext {};

// (version, b, d, u, a), each field as its float32 bit pattern.
nb::tuple opinion_saved_state(const Opinion& opinion) {
    NoContext context;
    return StateWriter(context).state(opinion);
}

// Stored as they were, without validation: an opinion may hold any float.
void restore_opinion(Opinion& self, nb::handle state) {
    // The reader is set up for Opinion's own format, so a state with another version is refused
    // before any field is read.
    StateReader reader = StateReader::of<Opinion>(state, "Opinion");
    NoContext context;
    // The fields go into a local first: if one has the wrong type, the exception leaves before
    // self has been constructed, and no half-read opinion can appear.
    Opinion read;
    FieldReader(reader, context).state(read);
    // During __setstate__ nanobind hands over allocated but unconstructed memory, so the object
    // has to be created in place before it can be assigned to.
    new (&self) Opinion();
    self = read;
}

}  // namespace

// The two functions that take a sequence go through lambdas with a vector parameter, so changes to
// the Python list or its opinions during the call cannot reach the computation. modify_trust is
// bound directly, because it must write into the caller's own out object.
void bind_opinion_functions(nb::module_& m) {
    // Sequences arrive as copies in a contiguous vector.
    m.def("average_fusion",
          [](const std::vector<Opinion>& all_opinions) { return average_fusion(all_opinions); },
          "all_opinions"_a,
          "The averaging fusion of the given opinions, as a new Opinion whose base rate is 0. "
          "Each belief is weighted by the product of the other opinions' uncertainties. Raises "
          "ValueError when the fused opinion fails validate_opinions.");
    // For a trust with b 0.7, d 0.1 and u 0.2, an offset of 0.3 gives b 0.4 and d 0.4. An offset
    // of 1 is clamped to 0.7 and gives b 0 and d 0.8, and one of -0.5 is clamped to -0.1 and gives
    // b 0.8 and d 0. The sum of b and d stays the same.
    m.def("modify_trust", &modify_trust, "trust"_a, "offset"_a, "out"_a,
          "Writes trust shifted by offset into the belief and disbelief of out (its u and a "
          "stay). A positive offset (a penalty) moves belief to disbelief, a negative one (a "
          "bonus) moves it back; the offset is clamped to [-trust.d, trust.b], and a dogmatic "
          "trust (u exactly 0) is shifted 0.05 further. trust is copied first, so out may be the "
          "same opinion. Not validated.");
    m.def("uncertainty_product",
          [](const std::vector<Opinion>& all_opinions, std::int32_t exception_index) {
              // With uncertainties 0.5, 0.2 and 0.4, index 1 leaves out the 0.2 and gives 0.5 *
              // 0.4 = 0.2; index -1 matches no element, so all three are multiplied, giving 0.04.
              return uncertainty_product(all_opinions, exception_index);
          },
          "all_opinions"_a, "exception_index"_a,
          "The product, in single precision and in order, of the uncertainties of all opinions "
          "but the one at exception_index (an index out of range excludes none); 1 for an empty "
          "sequence.");
}

void bind_opinion(nb::module_& m) {
    // The fields are bound as plain read-write members, without a check, so an opinion can be
    // changed one field at a time: going from (0.6, 0.3, 0.1) to (0.8, 0.1, 0.1) passes through a
    // sum of 1.2. Call validate_opinions once the last field is set.
    nb::class_<Opinion>(m, "Opinion",
                        "A binomial subjective-logic opinion about \"class 1\": belief b, "
                        "disbelief d, uncertainty u and base rate a, four single-precision "
                        "floats. It is valid when each lies in [0, 1] and b + d + u = 1 within "
                        "1e-6; only construction from values, set_parameters and "
                        "validate_opinions check that, and the fields may hold any float.")
        .def(nb::init<>(), "The zero opinion (0, 0, 0, 0), which is not a valid opinion.")
        .def(nb::init<float, float, float, float>(), "b"_a, "d"_a, "u"_a, "a"_a = 0,
             "The opinion (b, d, u, a). Raises ValueError unless each lies in [0, 1] and "
             "b + d + u = 1 within 1e-6.")
        .def("__str__", &Opinion::to_string,
             "The opinion as text, such as \"b = 0.56, d = 0.24, u = 0.2, a = 0.5\" (six "
             "significant digits).")
        .def("__repr__", &opinion_repr,
             "The opinion as Opinion(b=..., d=..., u=..., a=...), each field in the shortest "
             "digits that read back as the same float32.")
        .def("__getstate__", &opinion_saved_state,
             "The state that pickling saves: a format version, then the four fields as float32 "
             "bit patterns, so that any value comes back bit for bit.")
        .def("__setstate__", &restore_opinion, "state"_a,
             "Restores a state made by __getstate__, without validation. Raises ValueError for "
             "another format version or number of fields, TypeError for a field of the wrong "
             "type.")
        .def(
            "__copy__",
            [](nb::handle_t<Opinion> self) {
                // The state is fetched through the Python attribute, so a subclass that overrides
                // __getstate__ has its own version used here.
                return copy_from_state(self, self.attr("__getstate__")());
            },
            "An independent opinion with the same four fields, bit for bit.")
        .def(
            "__deepcopy__",
            [](nb::handle_t<Opinion> self, nb::dict memo) { return deep_copy(self, memo); },
            "memo"_a, "An independent opinion with the same four fields, bit for bit.")
        .def("validate_opinions", &Opinion::validate_opinions,
             "Raises ValueError unless each field lies in [0, 1] and b + d + u = 1 within 1e-6 "
             "(a NaN field fails no comparison and passes).")
        .def("set_parameters", &Opinion::set_parameters, "b"_a, "d"_a, "u"_a, "a"_a = 0,
             "Stores b, d, u and a, then validates them as validate_opinions does: after a "
             "ValueError the rejected values stay stored.")
        // `reference` is taken by value, so it may be the very same object as self.
        .def("calculate_conflict",
             [](const Opinion& self, Opinion reference) {
                 // For example, self (0.8, 0.1, 0.1, 0.5) projects 0.85 and reference (0.2, 0.6,
                 // 0.2, 0.5) projects 0.3, so the conflict is 0.55 * 0.8 * 0.9 = 0.396. Full
                 // uncertainty on either side makes it 0.
                 return self.calculate_conflict(reference);
             },
             "reference"_a,
             "The conflict between this opinion and reference: the distance between their "
             "projected probabilities times (1 - reference.u) * (1 - u).")
        .def("trust_discounting", &Opinion::trust_discounting, "trust"_a, "out"_a,
             "Writes this opinion discounted by the belief t of trust into out: (t * b, t * d, "
             "1 - t * b - t * d, a). out may be this opinion or trust.")
        .def("projected_probability", &Opinion::projected_probability,
             "The probability the opinion projects, a * u + b.")
        .def("print_opinion", &Opinion::print_opinion,
             "Writes the text form and a line break to the process's C standard output (not to "
             "sys.stdout, and not flushed).")
        .def_rw("b", &Opinion::b, "float: the belief, stored in single precision; not validated.")
        .def_rw("d", &Opinion::d, "float: the disbelief, stored in single precision; not validated.")
        .def_rw("u", &Opinion::u,
                "float: the uncertainty, stored in single precision; not validated.")
        .def_rw("a", &Opinion::a,
                "float: the base rate, the prior that fills the uncertain share of the projected "
                "probability; stored in single precision, not validated.");
}

}  // namespace qelt::bindings
