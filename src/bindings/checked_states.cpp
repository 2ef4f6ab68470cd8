/*
 * Saves a model or classifier as a tuple of format number, sealed bytes and the Python objects
 * those bytes name, and reads such a tuple back. Reading keeps a fixed order: the tuple's length
 * and the type of its second item, then opening the bytes, which tells the layout, then the length
 * that this layout needs, and only then the objects at the higher indexes. The writer and reader
 * structs are passed to the core's checkpoint code, which calls back into them for models and
 * arrays. A result is built in a local record and returned once reading has ended without a
 * refusal.
 */
#include "checked_states.hpp"

#include <nanobind/stl/string.h>

#include <span>
#include <string>
#include <utility>

#include "checkpoint/states_beside.hpp"
#include "ensemble/guarded.hpp"

namespace nb = nanobind;

namespace qelt::bindings {

using checkpoint::ByteReader;
using checkpoint::ByteWriter;
using checkpoint::Layout;

namespace {

constexpr const char* kModelState = "BSL_SM_cpp state";
constexpr const char* kClassifierState = "QELT_cpp state";

Layout layout_of(Arrays arrays) {
    return arrays == Arrays::shared ? Layout::models_and_arrays_beside : Layout::models_beside;
}

// The Python error must be set before nb::python_error is constructed, as its constructor takes
// over the error that is pending. refusing() catches only std::invalid_argument and
// std::overflow_error, so this exception passes through it and stays a TypeError.
[[noreturn]] void raise_type_error(const char* prefix, const std::string& what) {
    const std::string message = std::string(prefix) + ": " + what;
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw nb::python_error();
}

// An array field of a state as it is read (checkpoint::ArrayReader): the
// object beside the bytes, when they name one, is None for no array, else a
// one-dimensional, C-contiguous array of T in host memory (never converted).
template <class T, class Core>
struct ReadArray {
    checkpoint::ArrayReader<Core> read_values;
    std::optional<Array1D<T>> array;

    void read(ByteReader& in, ArrayRef<const Core>& into, const char* field, Layout layout, nb::handle beside,
              const char* prefix) {
        read_values.read(in, into, field, layout, !beside.is_none(), [&] {
            // The empty array put in place here is what try_cast fills, and it stays in `array` as
            // the reference that keeps the viewed memory alive. None is refused before the cast is
            // tried.
            Array1D<T>& given = array.emplace();
            if (beside.is_none() || !nb::try_cast(beside, given, /*convert=*/false)) {
                raise_type_error(prefix, std::string(field) + " must be the one-dimensional, C-contiguous array "
                                                              "that was saved");
            }
            return read_view<Core>(given);
        });
    }

    // Once everything is read and checked: the array the new object holds, and `into` viewing it.
    std::optional<Array1D<T>> built(ArrayRef<const Core>& into) {
        // Values that came inside the bytes are moved into a NumPy array that owns them; for a
        // shared array `array` was already set by read(). With neither, the result is empty and
        // `into` is left as it was.
        if (read_values.values) array = owned_array<T>(std::move(*read_values.values));
        if (array) into = read_view<Core>(*array);
        return array;
    }
};

// The span views the memory of the bytes object without copying it, so it is valid only as long as
// `state` keeps that object. The type is tested first because nb::borrow does no check of its own.
std::span<const unsigned char> bytes_at(nb::handle state, std::size_t index, const char* prefix) {
    if (!nb::isinstance<nb::bytes>(state[index])) raise_type_error(prefix, "its checkpoint must be bytes");
    const auto bytes = nb::borrow<nb::bytes>(state[index]);
    return {reinterpret_cast<const unsigned char*>(bytes.c_str()), bytes.size()};
}

// The state's bytes, once its length is one of a pickled and a copied state's.
std::span<const unsigned char> checked_bytes(nb::handle state, std::size_t pickled, std::size_t shared,
                                             const char* prefix, const char* form) {
    // Which of the two lengths is right is known only once the bytes are opened, so either passes
    // here: 2 or 3 for a model, 3 or 5 for a classifier. Both guarantee that index 1 exists.
    if (nb::len(state) != pickled && nb::len(state) != shared) raise_value_error(prefix, form);
    return bytes_at(state, 1, prefix);
}

// ... and the length that the bytes' layout gives.
void require_length(nb::handle state, Layout layout, std::size_t pickled, std::size_t shared, const char* prefix,
                    const char* form) {
    // Keeps the later lookups in range. A model tuple of 2 items whose bytes give the shared
    // layout has an expected length of 3 and is refused, before state[2] would be read.
    const std::size_t expected = layout == Layout::models_beside ? pickled : shared;
    if (nb::len(state) != expected) raise_value_error(prefix, form);
}

constexpr const char* kModelForm = "a state of format 2 is (2, bytes), or (2, bytes, prediction_cache) for a copy";
constexpr const char* kClassifierForm =
    "a state of format 4 is (4, bytes, models), or (4, bytes, models, id_list, true_labels) for a copy";

struct ModelReader {
    Layout layout;
    nb::handle cache;
    ReadArray<float, float> read;

    void read_array(ByteReader& in, ArrayRef<const float>& into, const char* field) {
        read.read(in, into, field, layout, cache, kModelState);
    }
};

// A classifier's models as its state holds them beside its bytes: each
// named by the object that stands for it.
struct ClassifierWriter : checkpoint::ArrayWriter {
    std::function<nb::object(BSL_SM*)> object_of;
    nb::list objects;

    void write_model(ByteWriter& out, const BSL_SM& model) {
        // object_of may return a copy, so the name is written from the object that really goes
        // into the tuple, not from `model`. Appending in the order of the names is what lets
        // read_model find the object by index.
        const nb::object object = object_of(const_cast<BSL_SM*>(&model));
        objects.append(object);
        checkpoint::write_model_name(out, nb::cast<BoundModel&>(object));
    }
};

struct ClassifierReader {
    Layout layout;
    nb::tuple models;
    nb::handle id_list;
    nb::handle true_labels;
    checkpoint::ModelsBeside beside;
    ReadArray<std::int64_t, std::int64_t> read_ids;
    ReadArray<bool, std::uint8_t> read_labels;

    std::size_t least_model_bytes() const { return checkpoint::ModelsBeside::kNameBytes; }

    BSL_SM* read_model(ByteReader& in, std::uint32_t, std::size_t index) {
        const std::uint64_t saved_as = beside.read_name(in, index);
        BoundModel* model = nullptr;
        // None casts to a null pointer instead of failing, hence the second test. The object must
        // also match the name read from the bytes, so swapping two models with different states is
        // refused. The pointer returned is borrowed from the tuple.
        if (!nb::try_cast(models[index], model, /*convert=*/false) || model == nullptr) {
            raise_type_error(kClassifierState, "model " + std::to_string(index) + " must be a BSL_SM_cpp object");
        }
        beside.require_named(*model, saved_as, index);
        return model;
    }
    void read_array(ByteReader& in, ArrayRef<const std::int64_t>& into, const char* field) {
        read_ids.read(in, into, field, layout, id_list, kClassifierState);
    }
    void read_array(ByteReader& in, ArrayRef<const std::uint8_t>& into, const char* field) {
        read_labels.read(in, into, field, layout, true_labels, kClassifierState);
    }
};

}  // namespace

void raise_value_error(const char* prefix, const char* what) {
    const std::string message = std::string(prefix) + ": " + what;
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw nb::python_error();
}

nb::tuple checked_model_state(BoundModel& model, Arrays arrays) {
    // The bytes and the array reference are taken under one lock, so that an assignment of another
    // prediction_cache cannot fall between them and leave bytes that name a different array.
    auto [sealed, cache] = locked(model, [&] {
        return std::pair(checkpoint::sealed_model(model, layout_of(arrays)), model.prediction_cache_owner);
    });
    nb::bytes bytes(sealed.data(), sealed.size());
    if (arrays == Arrays::inside) return nb::make_tuple(BSL_SM::kSavedFormat, bytes);
    return nb::make_tuple(BSL_SM::kSavedFormat, bytes, nb::cast(cache));
}

ReadModel read_checked_model(nb::handle state) {
    const std::span<const unsigned char> bytes = checked_bytes(state, 2, 3, kModelState, kModelForm);
    return refusing(kModelState, [&] {
        const checkpoint::Opened opened = checkpoint::open_model(bytes);
        require_length(state, opened.layout, 2, 3, kModelState, kModelForm);
        const bool shared = opened.layout == Layout::models_and_arrays_beside;
        ReadModel read;
        // Index 2 exists only in the shared layout, which require_length has confirmed by now; a
        // pickled state gets a null handle instead.
        ModelReader parts{opened.layout, shared ? nb::handle(state[2]) : nb::handle(), {}};
        checkpoint::read_model(opened, read.record, parts);
        // Runs after read_model, so no NumPy array is made for bytes that it refuses. The view in
        // the record and the array that owns its memory leave together in ReadModel.
        read.cache = parts.read.built(read.record.prediction_cache);
        return read;
    });
}

nb::tuple checked_classifier_state(const ClassifierSnapshot& saved, const std::function<nb::object(BSL_SM*)>& object_of,
                                   BoundClassifier& self, Arrays arrays) {
    ClassifierWriter parts{{layout_of(arrays)}, object_of, {}};
    // Has to come before parts.objects is used: sealing calls write_model, which fills that list.
    const std::string sealed = checkpoint::sealed_classifier(saved, parts, layout_of(arrays));
    nb::bytes bytes(sealed.data(), sealed.size());
    if (arrays == Arrays::inside) return nb::make_tuple(ClassifierSnapshot::kSavedFormat, bytes, nb::tuple(parts.objects));
    return nb::make_tuple(ClassifierSnapshot::kSavedFormat, bytes, nb::tuple(parts.objects),
                          nb::cast(self.id_list_owner), nb::cast(self.true_labels_owner));
}

ReadClassifier read_checked_classifier(nb::handle state) {
    const std::span<const unsigned char> bytes = checked_bytes(state, 3, 5, kClassifierState, kClassifierForm);
    return refusing(kClassifierState, [&] {
        const checkpoint::Opened opened = checkpoint::open_classifier(bytes);
        require_length(state, opened.layout, 3, 5, kClassifierState, kClassifierForm);
        if (!nb::isinstance<nb::tuple>(state[2])) raise_type_error(kClassifierState, "its models must be a tuple");
        const bool shared = opened.layout == Layout::models_and_arrays_beside;
        const auto models = nb::borrow<nb::tuple>(state[2]);
        ClassifierReader parts{opened.layout,
                               models,
                               shared ? nb::handle(state[3]) : nb::handle(),
                               shared ? nb::handle(state[4]) : nb::handle(),
                               checkpoint::ModelsBeside(models.size()),
                               {},
                               {}};
        ReadClassifier read;
        checkpoint::read_classifier(opened, read.snapshot, parts, parts.beside);
        read.id_list = parts.read_ids.built(read.snapshot.id_list);
        read.true_labels = parts.read_labels.built(read.snapshot.true_labels);
        return read;
    });
}

}  // namespace qelt::bindings
