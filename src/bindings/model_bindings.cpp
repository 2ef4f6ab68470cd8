#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "bound_records.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

void bind_model(nb::module_& m) {
    nb::class_<BoundModel>(m, "BSL_SM_cpp")
        .def(nb::init<>())
        .def("trust_from_mcc", &BoundModel::trust_from_mcc, "mcc"_a, "w"_a = 2)
        .def("set_bonuses", &BoundModel::set_bonuses, "class_0"_a, "class_1"_a)
        .def("set_initial_trust_opinion", &BoundModel::set_initial_trust_opinion, "b"_a, "d"_a,
             "u"_a)
        .def_prop_rw(
            "prediction_cache",
            [](const BoundModel& self) { return self.prediction_cache_owner; },
            [](BoundModel& self, const FloatArray& array) { self.attach_prediction_cache(array); })
        .def_rw("trust", &BoundModel::trust)
        .def_rw("modified_trust", &BoundModel::modified_trust)
        .def_rw("pclass_bonus", &BoundModel::pclass_bonus)
        .def_rw("nclass_bonus", &BoundModel::nclass_bonus)
        .def_ro("pcumulative_conflict", &BoundModel::pcumulative_conflict)
        .def_ro("pconflict_TP", &BoundModel::pconflict_TP)
        .def_ro("ncumulative_conflict", &BoundModel::ncumulative_conflict)
        .def_ro("nconflict_TN", &BoundModel::nconflict_TN)
        .def_rw("name", &BoundModel::name);
}

}  // namespace qelt::bindings
