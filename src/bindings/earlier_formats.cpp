/*
 * Reads the tuple states of models and classifiers into records. read_checked does the work for
 * both: a StateReader opens the tuple, a FieldReader fills the record and passes its array fields
 * to ReadArrays, and the given check then judges the whole record. The record holds only views, so
 * the array objects are returned beside it to keep that memory alive.
 */
#include "earlier_formats.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "pickling.hpp"
#include "saved_state.hpp"

namespace nb = nanobind;

namespace qelt::bindings {

namespace {

// The arrays of a tuple state, as the property setters take them.
struct ReadArrays {
    std::optional<FloatArray> cache;
    std::optional<FlowIdArray> id_list;
    std::optional<TruthArray> true_labels;

    void read_array(const StateReader& reader, nb::handle value, const char* name, ArrayRef<const float>& into) {
        cache = reader.array_at<float>(value, name);
        // A missing array leaves the optional empty and the view as it was.
        if (cache) into = read_view<float>(*cache);
    }
    void read_array(const StateReader& reader, nb::handle value, const char* name, ArrayRef<const std::int64_t>& into) {
        id_list = reader.array_at<std::int64_t>(value, name);
        if (id_list) into = read_view<std::int64_t>(*id_list);
    }
    void read_array(const StateReader& reader, nb::handle value, const char* name, ArrayRef<const std::uint8_t>& into) {
        // Asks for a bool array, then views the same memory as uint8_t.
        true_labels = reader.array_at<bool>(value, name);
        if (true_labels) into = read_view<std::uint8_t>(*true_labels);
    }
};

// Reads a record of type R from its tuple state and checks it with `check`.
template <class R, class Check>
ReadArrays read_checked(nb::handle state, const char* class_name, R& record, Check&& check) {
    StateReader reader = StateReader::of<R>(state, class_name);
    ReadArrays arrays;
    FieldReader(reader, arrays).state(record);
    try {
        check(record);
    } catch (const std::invalid_argument& error) {
        // Only std::invalid_argument, a failed check, is reported through the reader; other
        // exceptions pass through unchanged.
        reader.refuse_value(error.what());
    }
    return arrays;
}

}  // namespace

ReadModel read_earlier_model(nb::handle state) {
    ReadModel read;
    ReadArrays arrays = read_checked(state, "BSL_SM_cpp", read.record, [](const BSL_SM& record) { BSL_SM::check(record); });
    // Moves the array handle, not its elements, so the view in read.record stays valid.
    read.cache = std::move(arrays.cache);
    return read;
}

ReadClassifier read_earlier_classifier(nb::handle state) {
    ReadClassifier read;
    ReadArrays arrays = read_checked(state, "QELT_cpp", read.snapshot,
                                     [](const ClassifierSnapshot& snapshot) { QELT::check(snapshot); });
    read.id_list = std::move(arrays.id_list);
    read.true_labels = std::move(arrays.true_labels);
    return read;
}

}  // namespace qelt::bindings
