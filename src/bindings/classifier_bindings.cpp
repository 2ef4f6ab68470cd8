/*
 * Defines the Python class QELT_cpp over the core classifier: construction, pickling and copying,
 * the model registry, prediction, settings and diagnostics. A prediction call first checks the
 * caller's output array with the interpreter lock held, then lets the core write into its memory
 * with that lock released. The core works on raw pointers, so the matching Python references are
 * kept beside them, as lifelines for models and as owner fields for id_list and true_labels, and a
 * pointer and its owner have to change together. The lifelines are also what the garbage collector
 * is shown, since a model can refer back to its classifier.
 */
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "bindings.hpp"
#include "bound_records.hpp"
#include "classifier_state.hpp"
#include "locked_fields.hpp"
#include "pickling.hpp"
#include "reprs.hpp"
#include "settings_constructor.hpp"
#include "ensemble/named_error.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

// The model must be the BSL_SM part of a BoundModel that already has a Python object: the cast is
// unchecked, and nb::find only looks up an existing object, it creates none. release() hands the
// new reference to the Lifeline without lowering the count, and the deleter below gives back
// exactly that one reference.
Lifeline BoundClassifier::python_owner(BSL_SM& model) {
    PyObject* owner = nb::find(static_cast<BoundModel*>(&model)).release().ptr();
    return Lifeline(owner, [](void* object) { Py_DECREF(static_cast<PyObject*>(object)); });
}

namespace {

[[noreturn]] void raise_whole(PyObject* type, const std::string& message) {
    // Built from pointer and length, so a NUL inside the text does not end it. PyErr_SetString
    // would take a plain C string and cut the message there.
    const nb::str text(message.data(), message.size());
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

// Errors that quote a model name are raised from their whole message: the
// binding library's translation reads what(), which ends at a NUL in the name.
// The Python exception types are those of that translation.
template <class Call>
void with_whole_names(Call&& call) {
    // Only errors that carry a name are caught; any other exception goes on to the binding
    // library's own translation. A call may release the interpreter lock, provided its guard lives
    // inside the callable: unwinding then takes the lock back before a handler below creates
    // Python objects.
    try {
        call();
    } catch (const NamedError<std::out_of_range>& error) {
        raise_whole(PyExc_IndexError, error.message());
    } catch (const NamedError<std::length_error>& error) {
        // A full registry is a std::length_error in the core, and reaches Python as ValueError
        // when it quotes a name.
        raise_whole(PyExc_ValueError, error.message());
    } catch (const NamedError<std::runtime_error>& error) {
        raise_whole(PyExc_RuntimeError, error.message());
    }
}

using ModelMap = std::unordered_map<std::string, BoundModel*>;

// The classifier holds its models, which may hold it back (through Python
// attributes of subclasses): the garbage collector must see those edges.
int classifier_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type holds a reference to its type, which the collector has to be told
    // about as well. Py_VISIT returns from this function at once when the visitor gives a nonzero
    // result.
    Py_VISIT(Py_TYPE(self));
    // The collector can run between the allocation of the Python object and the end of its
    // constructor or __setstate__. Until then there is no BoundClassifier in that memory to read
    // lifelines from.
    if (!nb::inst_ready(self)) return 0;
    // Each lifeline stands for one counted reference, so it is visited once. Visiting a reference
    // that is not held, or one of them twice, would make the collector's count wrong and could
    // free a model still in use.
    for (const Lifeline& owner : nb::inst_ptr<BoundClassifier>(self)->lifelines()) {
        Py_VISIT(static_cast<PyObject*>(owner.get()));
    }
    return 0;
}

// The collector calls this on an unreachable cycle to break it. The object is not destroyed here:
// it stays a valid classifier without models until its reference count reaches zero, so other
// clean-up code may still touch it.
int classifier_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    auto* classifier = nb::inst_ptr<BoundClassifier>(self);
    // Unregistering lets go of the models, so the core never points to a freed one.
    classifier->clear_all_models();
    return 0;
}

// The traverse slot is what makes the binding library create the type as one that the garbage
// collector tracks. The entry of zeros ends the list.
PyType_Slot classifier_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(classifier_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(classifier_clear)},
    {0, nullptr},
};

// Builds a new map of pointers on every call. With the property's reference policy these pointers
// turn into the Python objects that already exist for the models, so changing a model taken from
// the dict changes the registered one, while adding to or removing from the dict leaves the
// classifier as it was.
ModelMap registered_names(const BoundClassifier& self) {
    ModelMap names;
    for (const auto& [name, model] : self.slmodels_dict) {
        // The core stores its models as BSL_SM pointers. The cast back is valid because the
        // bindings in this file register BoundModel objects only.
        names.emplace(name, static_cast<BoundModel*>(model));
    }
    return names;
}

void replace_registered_names(BoundClassifier& self, const ModelMap& names) {
    std::unordered_map<std::string, BSL_SM*> replacement;
    for (const auto& [name, model] : names) {
        // A None value in the dict arrives as a null pointer and would otherwise enter the name
        // map.
        if (model == nullptr) throw nb::type_error("slmodels_dict values must be BSL_SM_cpp objects");
        replacement.emplace(name, model);
    }
    // Reached only when the whole mapping has been converted, so a refused value leaves the old
    // names in place. No lifeline is taken here: the call goes to the name map, not to add_model.
    self.replace_names(std::move(replacement));
}

// Read-only views of the latest call's record, which each array keeps alive:
// a later call records into a new one.
nb::object recorded_diagnostics(BoundClassifier& self) {
    // The lock is held just long enough to copy the shared pointer. The arrays are then built
    // without it from a record that this copy keeps alive, even if another thread starts a
    // prediction call meanwhile.
    const std::shared_ptr<const DiagnosticRecord> record = locked(self, [&] { return self.diagnostics; });
    // Nothing recorded gives None, not an empty dict.
    if (!record) return nb::none();
    const auto view = [&]<class T>(const std::vector<T>& matrix, std::size_t rows, std::size_t dimensions = 2) {
        // Every array gets a capsule with its own copy of the shared pointer. The record is thus
        // freed when the last array and the classifier have let go of it, in whatever order that
        // happens.
        nb::capsule owner(new std::shared_ptr<const DiagnosticRecord>(record), [](void* held) noexcept {
            delete static_cast<std::shared_ptr<const DiagnosticRecord>*>(held);
        });
        // A single row is shown as a 1-D array.
        const std::size_t shape[2] = {dimensions == 2 ? rows : record->samples, record->samples};
        // Strides count elements, not bytes. Rows lie `capacity` elements apart, although only the
        // first `samples` of each are shown: with 3 rows, capacity 100 and samples 40 the shape is
        // (3, 40) and the strides are (100, 1), so row 1 starts at element 100. Using samples as
        // the stride would read row 1 from element 40, inside row 0. For a single row only the
        // first entries count, here shape (40) and stride 1.
        const std::int64_t strides[2] = {dimensions == 2 ? static_cast<std::int64_t>(record->capacity) : 1, 1};
        // The const element type makes the NumPy array read-only. Repeated reads of the property
        // give separate arrays over the same memory, so a write through one would show in the
        // others.
        return nb::ndarray<nb::numpy, const T>(matrix.data(), dimensions, shape, owner, strides).cast();
    };
    // Each matrix and row of the record under its name: its saved-field list.
    nb::dict arrays;
    // The record's own field list supplies the names, so a matrix added to that list appears in
    // the dict without a change here. The lambda is called once per field, and its return skips
    // that field alone.
    DiagnosticRecord::saved_fields(*record, [&]<class T>(const char* name, const T& field, Since = {}) {
        // Fields without a data() member, such as plain numbers, are left out at compile time, as
        // view() could not be instantiated for them.
        if constexpr (requires { field.data(); }) {
            // The field is identified by its address, so it has to be the reference into the
            // record that saved_fields passed, not a copy of it.
            const DiagnosticRecord::Rows rows = record->rows_of(&field);
            // A record without base rates gets no key at all for its single rows. Code that reads
            // the dict has to test for the key and cannot expect an empty array.
            if (rows.single && !record->has_base_rates()) return;
            arrays[name] = view(field, rows.count, rows.single ? 1 : 2);
        }
    });
    return arrays;
}

}  // namespace

void bind_classifier(nb::module_& m) {
    auto classifier = nb::class_<BoundClassifier>(
        m, "QELT_cpp", nb::type_slots(classifier_slots),
        "An ensemble that fuses the class-1 probabilities of registered models (BSL_SM_cpp) "
        "into one probability per sample, with subjective-logic opinions and adaptive trust. "
        "Samples are fused in order: a model whose conflict with the reference stands out from "
        "the average by more than conflict_threshold is penalised, and its trust is restored as "
        "it agrees again. The previous probability and each model's penalty carry from sample "
        "to sample and from call to call; the conflict counters, flow states and diagnostic "
        "matrices start afresh in every call. Models and arrays are held by reference, not "
        "copied.")
        .def(nb::init<>(), ("A classifier with the default settings: " + settings_defaults_text() + ".").c_str());
    def_settings_constructor(
        classifier,
        "A classifier with the given settings, stored in single precision and not "
        "validated. trust_restore_speed, by how much a penalised model's conflict count "
        "falls on each sample it agrees, is set here only. base_rate_choice 0 (\"prior\" "
        "mode) takes the base rate and the reference from the previous sample's "
        "probability; 1 (\"trust\" mode) takes the base rate from the most trusted model "
        "and the reference from the mean prediction.");
    // The two copy methods below take nb::handle_t, not a BoundClassifier reference: the
    // argument's type is still checked, but the function receives the Python object itself, with
    // its actual class, which may be a Python subclass.
    classifier
        .def("__str__", &BoundClassifier::to_string,
             "The settings and the number of models as text. Raises RuntimeError when "
             "base_rate_choice is neither 0 nor 1.")
        .def("__repr__", &classifier_repr,
             "The mode, the settings, the flags that are set and the registered models' names; "
             "unlike str(), it never raises.")
        .def("__getstate__", &classifier_state,
             "The state that pickling saves: (4, checked bytes, the models), the models each once "
             "as their objects (so that a pickle keeps them shared). The bytes hold the settings "
             "(trust_restore_speed too), the flags, last_probability and previous_flow_id, the "
             "registration order and the name map, id_list and true_labels, the four matrices, "
             "the recorded diagnostics, keep_flow_states, flow_idle_limit, the sample clock and "
             "the flow states, floats as their float32 bit patterns, and the XXH64 digest of each "
             "model's state, all under a checksum.")
        .def("__setstate__", &restore_classifier, "state"_a,
             "Restores a state made by __getstate__ or a copy, of this format or formats 1 to 3 (tuples "
             "of the fields). Raises ValueError for another format version, damaged bytes, a "
             "field out of its range (such as a mode other than 0 and 1), or models or arrays "
             "that are not those saved, TypeError for a field of the wrong "
             "type; the classifier is then left unusable, never half restored.")
        .def(
            "__copy__", [](nb::handle_t<BoundClassifier> self) { return copy_classifier(self); },
            "A classifier with the same settings, flags, state and matrices and its own copies "
            "of the models (copy.copy of each), so that no adaptive state is shared. The "
            "models' prediction_cache arrays, id_list and true_labels are shared with the "
            "original.")
        .def(
            "__deepcopy__",
            [](nb::handle_t<BoundClassifier> self, nb::dict memo) { return deep_copy(self, memo); },
            "memo"_a,
            "A classifier with copies of everything: models, their prediction_cache arrays, "
            "id_list and true_labels.")
        .def(
            "add_model",
            [](BoundClassifier& self, BoundModel& model) {
                // No keep-alive policy is needed on this binding, because the registry takes its
                // own reference through lifeline_of, which the constructors of BoundClassifier
                // set. A policy would hold the model for the classifier's whole life, even after
                // remove_model.
                with_whole_names([&] { self.add_model(model); });
            },
            "model"_a,
            "Registers model under its current name, by reference: every call reads the model's "
            "current prediction_cache, trust and bonuses and leaves its penalty state and "
            "counters on it. The classifier keeps the model alive while it is registered. "
            "Discards the flow states. Raises RuntimeError if the name is registered already, "
            "OverflowError past 2,147,483,646 models.")
        .def(
            "remove_model",
            [](BoundClassifier& self, std::string name) {
                // A missing name is an error that quotes the name, so the call goes through
                // with_whole_names like add_model.
                with_whole_names([&] { self.remove_model(std::move(name)); });
            },
            "name"_a,
            "Unregisters the model registered under name (the name it had when registered) and "
            "discards the flow states. Raises IndexError if no model is registered under name.")
        .def("clear_all_models", &BoundClassifier::clear_all_models,
             "Unregisters every model and discards the flow states.")
        // Declared with a plain object (None included), so that anything but
        // the exact output array is refused by output_array with its own
        // message; the rendered signature names the array that is needed.
        .def(
            "predict_proba",
            [](BoundClassifier& self, nb::handle class1_predictions) {
                // Refuses a wrong argument before the classifier is touched. `out` also holds a
                // reference to the array until the function returns, so its memory cannot be freed
                // by another Python thread while the interpreter lock is released.
                const FloatArray out = output_array<float>(class1_predictions, "predict_proba",
                                                           "class1_predictions", "float32");
                // Taken while the lock is still held. From here on the core gets a bare span and
                // has no need of the Python array object.
                const std::span<float> written = writable_span(out);
                with_whole_names([&] {
                    // The guard must stay inside the callable. If it enclosed with_whole_names
                    // instead, the handlers there would create Python objects without holding the
                    // interpreter lock. With the lock released, other Python threads can run
                    // during a long call.
                    const nb::gil_scoped_release free_interpreter;
                    self.predict_proba(written);
                });
            },
            "class1_predictions"_a.none(),
            nb::sig("def predict_proba(self, class1_predictions: numpy.ndarray[dtype=float32, "
                    "shape=(*), order='C']) -> None"),
            "Fuses samples 0 to len(class1_predictions) - 1 in order, writing each one's class-1 "
            "probability into class1_predictions in place; returns None. The array must be "
            "writable, one-dimensional, C-contiguous float32: any other raises TypeError before "
            "anything changes. Each registered model's prediction_cache, and id_list with "
            "multi_flow, true_labels with compare_to_true_labels, must hold at least as many "
            "elements: otherwise ValueError, nothing changed. RuntimeError when no model is "
            "registered or base_rate_choice is neither 0 nor 1. Continues from the state the "
            "previous call left.")
        .def(
            "predict",
            [](BoundClassifier& self, nb::handle predicted_labels) {
                // The element type has to match exactly. A bool array is refused although its
                // elements are one byte wide too, because output_array casts without conversion.
                const LabelArray out = output_array<std::uint8_t>(predicted_labels, "predict",
                                                                  "predicted_labels", "uint8");
                const std::span<std::uint8_t> written = writable_span(out);
                // The same nesting as in predict_proba: the lock is back before an error is
                // raised.
                with_whole_names([&] {
                    const nb::gil_scoped_release free_interpreter;
                    self.predict(written);
                });
            },
            "predicted_labels"_a.none(),
            nb::sig("def predict(self, predicted_labels: numpy.ndarray[dtype=uint8, shape=(*), "
                    "order='C']) -> None"),
            "As predict_proba, but writes labels into predicted_labels, a writable, "
            "one-dimensional, C-contiguous uint8 array: 1 where the probability's magnitude is "
            "at least 0.5 (or it is NaN), else 0. Returns None.")
        .def_prop_rw("max_penalty", plain_getter<BoundClassifier, &BoundClassifier::max_penalty>(),
                     locked_setter<BoundClassifier, &BoundClassifier::max_penalty>(),
                "float: the penalty that a model's approaches as its conflict count k grows, "
                "max_penalty * k / (k + b); stored in single precision.")
        .def_prop_rw("b", plain_getter<BoundClassifier, &BoundClassifier::b>(),
                     locked_setter<BoundClassifier, &BoundClassifier::b>(),
                "float: the conflict count at which the penalty is half of max_penalty, "
                "max_penalty * k / (k + b); stored in single precision.")
        .def_prop_rw(
            "id_list", [](const BoundClassifier& self) { return self.id_list_owner; },
            [](BoundClassifier& self, const FlowIdArray& array) {
                // Made before anything is changed: an array outside host memory raises here, and
                // the classifier keeps its former id_list.
                const ArrayRef<const std::int64_t> view = read_view<std::int64_t>(array);
                // The former array is handed out of the locked block and destroyed when the setter
                // returns. Dropping the last reference to an array can run other Python code, a
                // weak reference callback for example, and that code may use this classifier, so
                // it must not run while the classifier's lock is held.
                const FlowIdArray replaced = locked(self, [&] {  // let go once the lock is
                    // View and owner change within one locked block. If the owner were replaced on
                    // its own, the core's view could point to memory that has just been freed.
                    self.id_list = view;
                    return std::exchange(self.id_list_owner, array);
                });
            },
            "numpy.ndarray[int64] | None: the flow id of every sample, read with multi_flow. "
            "Held by reference: a one-dimensional, C-contiguous int64 array is kept as it is; "
            "any other array is stored as a converted copy, which does not follow later changes "
            "to the original. None until assigned; None cannot be assigned.")
        .def_prop_rw(
            "true_labels", [](const BoundClassifier& self) { return self.true_labels_owner; },
            [](BoundClassifier& self, const TruthArray& array) {
                // NumPy stores a bool as one byte holding 0 or 1, so the core can view the same
                // memory as uint8 without converting it. read_view asserts at compile time that
                // the element sizes agree.
                const ArrayRef<const std::uint8_t> view = read_view<std::uint8_t>(array);
                // Follows the same order as the id_list setter: view first, exchange under the
                // lock, the old array let go last.
                const TruthArray replaced = locked(self, [&] {  // let go once the lock is
                    self.true_labels = view;
                    return std::exchange(self.true_labels_owner, array);
                });
            },
            "numpy.ndarray[bool] | None: the true label of every sample, read with "
            "compare_to_true_labels. Held by reference like id_list (bool arrays are kept as "
            "they are).")
        .def_prop_rw("slmodels_dict", &registered_names, &replace_registered_names,
                     nb::rv_policy::reference,
                     "dict[str, BSL_SM_cpp]: the registered models by the name each bore when "
                     "registered. Every read builds a new dict whose values are the model objects "
                     "themselves. Assigning a mapping replaces the name map only (the names "
                     "remove_model looks up); predictions keep using the models in registration "
                     "order.")
        .def_prop_rw("slm_dist_to_avg", locked_getter<BoundClassifier, &BoundClassifier::slm_dist_to_avg>(),
                     locked_setter<BoundClassifier, &BoundClassifier::slm_dist_to_avg>(),
                "list[list[float]]: each model's conflict minus the average conflict, one row per "
                "model and one column per sample of the latest call made with enable_debugging "
                "(no rows after any other call). Every read builds a new list; an assigned value "
                "lasts until the next call.")
        .def_prop_rw("slm_uncertainty", locked_getter<BoundClassifier, &BoundClassifier::slm_uncertainty>(),
                     locked_setter<BoundClassifier, &BoundClassifier::slm_uncertainty>(),
                "list[list[float]]: the uncertainty of each model's discounted opinion, and in a "
                "last row that of the final opinion; laid out as slm_dist_to_avg.")
        .def_prop_rw("slm_penalties", locked_getter<BoundClassifier, &BoundClassifier::slm_penalties>(),
                     locked_setter<BoundClassifier, &BoundClassifier::slm_penalties>(),
                "list[list[float]]: each model's penalty net of its bonus; laid out as "
                "slm_dist_to_avg.")
        .def_prop_rw("slm_weights", locked_getter<BoundClassifier, &BoundClassifier::slm_weights>(),
                     locked_setter<BoundClassifier, &BoundClassifier::slm_weights>(),
                "list[list[float]]: each model's share in the fused result, and in \"prior\" "
                "mode a last row with the share of the previous probability; laid out as "
                "slm_dist_to_avg.")
        .def_prop_rw("multi_flow", plain_getter<BoundClassifier, &BoundClassifier::multi_flow>(),
                     locked_setter<BoundClassifier, &BoundClassifier::multi_flow>(),
                "bool: keep the adaptive state per flow id, taken from id_list. A sample "
                "continues from the state its own flow's latest sample left; a flow not seen "
                "before in the call starts afresh (previous probability 0.49, no penalty).")
        .def_prop_rw("compare_to_true_labels", plain_getter<BoundClassifier, &BoundClassifier::compare_to_true_labels>(),
                     locked_setter<BoundClassifier, &BoundClassifier::compare_to_true_labels>(),
                "bool: also count, against true_labels, the penalised calls that were right "
                "(pconflict_TP and nconflict_TN of each model).")
        .def_prop_rw("enable_debugging", plain_getter<BoundClassifier, &BoundClassifier::enable_debugging>(),
                     locked_setter<BoundClassifier, &BoundClassifier::enable_debugging>(),
                "bool: print a step-by-step trace of every sample to the process's C standard "
                "output (not to sys.stdout, and not flushed) and fill the slm_* matrices.")
        .def_prop_rw("conflict_threshold", plain_getter<BoundClassifier, &BoundClassifier::conflict_threshold>(),
                     locked_setter<BoundClassifier, &BoundClassifier::conflict_threshold>(),
                "float: a model conflicts on a sample when its conflict exceeds the average "
                "conflict of all models by more than this; stored in single precision.")
        .def_prop_rw("base_rate_choice", plain_getter<BoundClassifier, &BoundClassifier::base_rate_choice>(),
                     locked_setter<BoundClassifier, &BoundClassifier::base_rate_choice>(),
                "int: the operation mode, 0 (\"prior\": base rate and reference from the "
                "previous sample's probability) or 1 (\"trust\": base rate from the most "
                "trusted model, reference from the mean prediction). Any 32-bit value is stored; "
                "a call refuses others.")
        .def_prop_rw("record_diagnostics", plain_getter<BoundClassifier, &BoundClassifier::record_diagnostics>(),
                     locked_setter<BoundClassifier, &BoundClassifier::record_diagnostics>(),
                "Record the per-sample diagnostics of every prediction call in `diagnostics`, "
                "without printing anything (bool, default False).")
        .def_prop_ro(
            "diagnostics", &recorded_diagnostics,
            nb::for_getter(nb::sig(
                "def diagnostics(self, /) -> dict[str, numpy.typing.NDArray[numpy.float32] | "
                "numpy.typing.NDArray[numpy.int32]] | None")),
            nb::for_getter(
                "What the latest prediction call recorded with `record_diagnostics` set, or None: "
                "read-only float32 arrays of one row per model and one column per sample, "
                "'dist_to_avg' (conflict minus average conflict), 'penalties' (penalty net of bonus), "
                "'uncertainty' (of each discounted opinion, then a row for the final opinion) and "
                "'weights' (each model's own weight, as the fusion used it, then the base rate's "
                "weight, the final uncertainty); and one value per sample in 'base_rate' (the base "
                "rate its final opinion was projected with), 'base_rate_model' (int32: in "
                "\"trust\" mode the model that base rate came from, else -1) and "
                "'base_rate_weight_model' (int32: -1, as the base rate's weight has its own row), "
                "so that the weights times the predictions plus the base rate's weight times the "
                "base rate give the output. A record read back from a checkpoint of an older "
                "format lacks these three, and one made before the base rate's weight had its "
                "own row may, in \"trust\" mode, hold it in the weight of the model that "
                "'base_rate_weight_model' names. After a call that ended with an error they hold "
                "the samples completed before it."))
        .def_prop_rw("keep_flow_states", plain_getter<BoundClassifier, &BoundClassifier::keep_flow_states>(),
                     locked_setter<BoundClassifier, &BoundClassifier::keep_flow_states>(),
                "bool, default False: keep the flow states from call to call, so that a stream of "
                "interleaved flows fed in batches gives the outputs and state of one call over "
                "the whole stream. Registry changes and clear_flow_states() still empty them. "
                "Each kept flow costs about 64 bytes, plus 12 bytes per model once a model was "
                "in penalty in it; flow_idle_limit keeps that bounded on endless streams.")
        .def_prop_rw(
            "flow_idle_limit", &BoundClassifier::flow_idle_limit, &BoundClassifier::set_flow_idle_limit,
            "int, default 0: with keep_flow_states, at the end of every call forget the flows "
            "whose latest sample lies this many samples back or more (counting the samples of "
            "every call), so that they start afresh when they return; 0 forgets none. Raises "
            "ValueError when negative.")
        .def_prop_ro(
            "flow_state_count",
            [](BoundClassifier& self) { return locked(self, [&] { return self.flow_states.size(); }); },
            "int: how many flow states the classifier holds (those of the latest call, or the "
            "kept ones), as records: among them the one that the first sample with a flow files "
            "under the smallest int64, and perhaps not yet the latest sample's flow "
            "(flow_count counts flows).")
        .def_prop_ro(
            "flow_count", [](BoundClassifier& self) { return locked(self, [&] { return self.flow_count(); }); },
            "int: how many flows have a state in the classifier: those whose states it holds, "
            "and the flow of the latest sample with a flow, whose state is in the models until "
            "the next sample files it. The smallest int64, where previous_flow_id starts, is not "
            "counted: the first sample with a flow files there the state from before any flow, "
            "which a flow of that id carries on.")
        .def("clear_flow_states", &BoundClassifier::clear_flow_states,
             "Forgets every flow state, kept or not: every flow starts afresh at its next "
             "sample, but the one of previous_flow_id, which carries on from the state that the "
             "models hold, as at the start of any call.")
        .def_prop_rw(
            "_kernel", [](const BoundClassifier& self) { return kernels::target_name(self.kernel_target); },
            [](BoundClassifier& self, const std::string& name) {
                // The name is looked up before the lock is taken, and an unknown or unsupported
                // one raises ValueError with the former kernel still set.
                const std::optional<kernels::Target> target = kernels::supported_target(name);
                if (!target) throw nb::value_error(("no kernel \"" + name + "\" on this CPU").c_str());
                // Set under the classifier's lock, like the other values that a prediction call
                // depends on.
                locked(self, [&] { self.kernel_target = *target; });
            },
            "For tests: the run kernel of later calls, one of `qelt_cpp._kernels()` or "
            "\"automatic\" (the default: the fastest this CPU supports for the number of models). "
            "Results are the same "
            "with every kernel.")
        .def_prop_rw(
            "_regroup_flows", [](const BoundClassifier& self) { return self.regroup_flows; },
            [](BoundClassifier& self, bool regroup) { locked(self, [&] { self.regroup_flows = regroup; }); },
            "For tests: whether the run kernels may take the samples of interleaved flows flow by flow "
            "(the default), or must take them in their order. Results are the same either way.")
        .def_prop_ro(
            "_regrouped_samples", [](const BoundClassifier& self) { return self.regrouped_samples(); },
            "For tests and benchmarks: how many samples of the latest call ran flow by flow.")
        .def_prop_ro(
            "_run_kernel", [](const BoundClassifier& self) { return kernels::target_name(self.run_target()); },
            "For benchmarks: the run kernel the next call takes, as settings, registry and CPU decide.")
        .def_prop_ro(
            "_trust_restore_speed", [](const BoundClassifier& self) { return self.trust_restore_speed; },
            "For qelt_learn, which checks a loaded stream's classifier against the settings it "
            "started with: the trust restore speed that the constructor set (it has no property "
            "of its own, and str() rounds it).")
        .def(
            "_current_penalties",
            [](BoundClassifier& self, nb::handle out) {
                // The same check as for prediction output, with the argument named `out` in the
                // message. A converted copy would receive the penalties and then be thrown away.
                const FloatArray penalties = output_array<float>(out, "_current_penalties", "out", "float32");
                // Runs with the interpreter lock held throughout, unlike predict and
                // predict_proba: it only writes one value per registered model.
                self.current_penalties(writable_span(penalties));
            },
            "out"_a.none(),
            nb::sig("def _current_penalties(self, out: numpy.ndarray[dtype=float32, shape=(*), order='C']) "
                    "-> None"),
            "For qelt_learn, which follows the penalties event by event without recording them: "
            "writes each registered model's current penalty (net of its bonus), in registration "
            "order, into out, a writable, one-dimensional, C-contiguous float32 array of one "
            "element per model; returns None. After a prediction call these are what its last "
            "sample left, the last column of diagnostics['penalties'] when it records. TypeError "
            "for another array, ValueError for another length.");
    // Adds the checkpoint methods to the same Python class. It takes the class object by
    // reference, so it can only run once the class has been created above.
    bind_classifier_checkpoints(classifier);
}

}  // namespace qelt::bindings
