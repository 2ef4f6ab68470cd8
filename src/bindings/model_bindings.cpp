/*
 * Gives Python the class BSL_SM_cpp over BoundModel, whose objects a prediction on another thread
 * may use without holding the interpreter lock. Setters, the trust methods, the repr and the
 * counter getters therefore go through locked, while the name and the bonuses, which a prediction
 * reads but does not write, are returned by plain getters. Reading trust or modified_trust hands
 * out a live view into the model, and access through that view takes no lock. Pickling and copying
 * both pass through a saved state, from which a new model is built.
 */
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bindings.hpp"
#include "bound_records.hpp"
#include "locked_fields.hpp"
#include "model_state.hpp"
#include "pickling.hpp"
#include "reprs.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

// Pickle records a class by its module and name, so a different name here would keep existing
// pickles from finding the class. restore_model passes the same name to state_version, and
// model_repr prints it, so the three have to change together.
void bind_model(nb::module_& m) {
    // __setstate__ receives an object whose C++ part is not constructed yet, because unpickling
    // skips __init__. restore_model reads the whole state first and then constructs the BoundModel
    // in place, so a replacement that assigned to self directly would work on raw memory. The
    // getters of trust and modified_trust use reference_internal, which makes the returned Opinion
    // keep its model alive instead of being a copy. In trust_from_mcc, an mcc of 0.8 with the
    // default w of 2 gives belief 80 / 102 = 0.784, disbelief 20 / 102 = 0.196 and uncertainty 2 /
    // 102 = 0.020.
    nb::class_<BoundModel>(
        m, "BSL_SM_cpp",
        "One base model of the ensemble: its name, its class-1 predictions (prediction_cache), "
        "its trust opinion and its penalty state. Register it with QELT_cpp.add_model: the "
        "classifier reads and updates this very object, not a copy.")
        .def(nb::init<>(),
             "A blank model: empty name, no prediction_cache, trust and modified_trust (0, 0, 0, "
             "0), no bonus, every counter 0.")
        .def("__repr__", [](BoundModel& self) { return locked(self, [&] { return model_repr(self); }); },
             "The model's name, its trust and its penalty state, such as <BSL_SM_cpp 'forest': "
             "trust Opinion(...), conflict count 1.5, penalty 0.3 (bonus 0.0)>.")
        .def("__getstate__", &model_state,
             "The state that pickling saves: (2, checked bytes). The bytes hold the name, the "
             "prediction_cache's values, the trust opinions, the penalty state and the counters, "
             "floats as their float32 bit patterns, under an XXH64 checksum.")
        .def("__setstate__", &restore_model, "state"_a,
             "Restores a state made by __getstate__ or a copy, of this format or format 1 (a tuple "
             "of the fields). Raises ValueError for another format version, damaged bytes, a "
             "field out of its range (such as a trust that set_initial_trust_opinion refuses) or "
             "an array that is not the one saved, TypeError for a field of the wrong type; the model "
             "is then left unusable, never half restored.")
        .def(
            "__copy__",
            [](nb::handle_t<BoundModel> self) { return copy_model(self); },
            "A model with the same name, trust and penalty state that shares this model's "
            "prediction_cache array (as a registered model would); later penalties change only "
            "the model they happen to.")
        .def(
            "__deepcopy__",
            [](nb::handle_t<BoundModel> self, nb::dict memo) { return deep_copy(self, memo); },
            "memo"_a,
            "A model with the same name, trust and penalty state and a copy of the "
            "prediction_cache array: nothing is shared.")
        .def(
            "trust_from_mcc",
            [](BoundModel& self, float mcc, std::int32_t w) { locked(self, [&] { self.trust_from_mcc(mcc, w); }); },
            "mcc"_a, "w"_a = 2,
             "Sets the trust from a quality score mcc, which must lie in [0, 1], such as the "
             "model's Matthews correlation coefficient on validation data (negative MCCs are "
             "common: clip them to 0 with max(0.0, mcc)). The score counts as 100 units of "
             "evidence against a prior weight w >= 0: belief 100 * mcc / (100 + w), disbelief "
             "100 * (1 - mcc) / (100 + w), uncertainty w / (100 + w), base rate 0. Then "
             "recomputes modified_trust with the current penalty. Raises ValueError for an mcc "
             "outside [0, 1] or a negative w; the trust keeps the rejected values, modified_trust "
             "stays as it was.")
        .def(
            "set_bonuses",
            [](BoundModel& self, float class_0, float class_1) {
                // Both bonuses change under one hold of the lock, so a prediction sees either the
                // old pair or the new one; assigning the two properties in turn lets a call run
                // between them. The class 0 value comes first: set_bonuses(0.1, 0.3) gives
                // nclass_bonus 0.1 and pclass_bonus 0.3.
                locked(self, [&] { self.set_bonuses(class_0, class_1); });
            },
            "class_0"_a, "class_1"_a,
             "Sets nclass_bonus to class_0 and pclass_bonus to class_1: the relief subtracted "
             "from a penalty when the penalised model predicts that class. Not validated.")
        .def(
            "set_initial_trust_opinion",
            [](BoundModel& self, float b, float d, float u) {
                // Storing the opinion, checking it and recomputing modified_trust happen under one
                // hold of the lock, so no prediction runs between these steps. Assigning the trust
                // property only stores the values. For example (0.7, 0.2, 0.1) sums to 1 and is
                // accepted, while (0.7, 0.2, 0.2) sums to 1.1 and raises ValueError.
                locked(self, [&] { self.set_initial_trust_opinion(b, d, u); });
            },
            "b"_a, "d"_a, "u"_a,
             "Sets the trust to the opinion (b, d, u) with base rate 0 and recomputes "
             "modified_trust with the current penalty. Raises ValueError unless each lies in "
             "[0, 1] and b + d + u = 1 within 1e-6; the trust keeps the rejected values, "
             "modified_trust stays as it was.")
        .def_prop_rw(
            "prediction_cache",
            [](const BoundModel& self) { return self.prediction_cache_owner; },
            [](BoundModel& self, const FloatArray& array) {
                // The array that was attached before is returned out of the locked section and
                // released when this setter ends. Dropping its last reference can run Python code,
                // such as a finalizer, and that must not happen while the model's lock is held.
                // Discarding the result inside the inner lambda would move the release back under
                // the lock.
                const FloatArray replaced = locked(self, [&] { return self.attach_prediction_cache(array); });
            },
            "numpy.ndarray[float32] | None: the model's class-1 probability for every sample of "
            "the next call, element i for sample i (at least as many as the output array). Held "
            "by reference: a one-dimensional, C-contiguous float32 array is kept as it is, so "
            "refill it in place between calls. Any other array (such as "
            "clf.predict_proba(X)[:, 1], float64 and strided) is stored as a converted copy, "
            "which does not follow later changes to the original. None until assigned; None "
            "cannot be assigned.")
        .def_prop_rw("trust", [](BoundModel& self) -> Opinion& { return self.trust; },
                     locked_setter<BoundModel, &BoundModel::trust>(), nb::rv_policy::reference_internal,
                     "Opinion: the model's trust as set. Reads give a view into the model: setting "
                     "its fields changes the model at once, without recomputing modified_trust "
                     "(and without waiting for a call on another thread: assign a whole Opinion "
                     "then). Assigning an Opinion copies its four values. Not validated.")
        .def_prop_rw("modified_trust", [](BoundModel& self) -> Opinion& { return self.modified_trust; },
                     locked_setter<BoundModel, &BoundModel::modified_trust>(), nb::rv_policy::reference_internal,
                     "Opinion: the trust shifted by the current penalty (only b and d are written); "
                     "while any model is penalised, its belief scales the model's opinion in the "
                     "fusion. Predictions write it. Reads give a view into the model.")
        .def_prop_rw("pclass_bonus", plain_getter<BoundModel, &BoundModel::pclass_bonus>(),
                     locked_setter<BoundModel, &BoundModel::pclass_bonus>(),
                "float: relief subtracted from the penalty when the penalised model predicts "
                "class 1 (a prediction of at least 0.5).")
        .def_prop_rw("nclass_bonus", plain_getter<BoundModel, &BoundModel::nclass_bonus>(),
                     locked_setter<BoundModel, &BoundModel::nclass_bonus>(),
                "float: relief subtracted from the penalty when the penalised model predicts "
                "class 0.")
        .def_prop_ro("pcumulative_conflict", locked_getter<BoundModel, &BoundModel::pcumulative_conflict>(),
                "int, read-only: samples of the latest call on which the model was penalised "
                "while it predicted class 1.")
        .def_prop_ro("pconflict_TP", locked_getter<BoundModel, &BoundModel::pconflict_TP>(),
                "int, read-only: of the pcumulative_conflict samples, those whose true label is "
                "1 (counted only with the classifier's compare_to_true_labels).")
        .def_prop_ro("ncumulative_conflict", locked_getter<BoundModel, &BoundModel::ncumulative_conflict>(),
                "int, read-only: samples of the latest call on which the model was penalised "
                "while it predicted class 0.")
        .def_prop_ro("nconflict_TN", locked_getter<BoundModel, &BoundModel::nconflict_TN>(),
                "int, read-only: of the ncumulative_conflict samples, those whose true label is "
                "0 (counted only with the classifier's compare_to_true_labels).")
        .def_prop_rw("name", plain_getter<BoundModel, &BoundModel::name>(),
                     locked_setter<BoundModel, &BoundModel::name>(),
                "str: the model's name, its key when it is registered. Renaming a registered "
                "model does not re-key it.");
}

}  // namespace qelt::bindings
