#include "checked_states.hpp"

#include <nanobind/stl/string.h>

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "checkpoint/array_values.hpp"
#include "checkpoint/bytes.hpp"
#include "checkpoint/classifier_payload.hpp"
#include "checkpoint/field_codec.hpp"
#include "checkpoint/sealed.hpp"
#include "ensemble/classifier.hpp"
#include "hashing/xxh64.hpp"
#include "locked_fields.hpp"

namespace nb = nanobind;

namespace qelt::bindings {

using checkpoint::ByteReader;
using checkpoint::ByteWriter;
using checkpoint::Layout;

namespace {

constexpr std::string_view kModelKind = "BSLM";
constexpr const char* kModelState = "BSL_SM_cpp state";
constexpr const char* kClassifierState = "QELT_cpp state";

Layout layout_of(Arrays arrays) {
    return arrays == Arrays::shared ? Layout::models_and_arrays_beside : Layout::models_beside;
}

std::uint64_t digest_of(std::string_view bytes) {
    return xxh64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0);
}

template <class T>
std::uint64_t digest_of(const ArrayRef<const T>& array) {
    return digest_of(std::string_view(reinterpret_cast<const char*>(array.data), array.size * sizeof(T)));
}

// An array beside the bytes, as they name it: whether there is one, its
// length and its digest.
template <class T>
void write_digest(ByteWriter& out, const ArrayRef<const T>& array) {
    out.put<std::uint8_t>(array.attached ? 1 : 0);
    if (!array.attached) return;
    out.put<std::uint64_t>(array.size);
    out.put(digest_of(array));
}

// Arrays as a state holds them: their values inside the bytes, or their digests.
struct ArrayWriter {
    Arrays arrays;

    template <class T>
    void write_array(ByteWriter& out, const ArrayRef<const T>& array) {
        if (arrays == Arrays::shared) {
            write_digest(out, array);
        } else {
            checkpoint::write_values(out, array);
        }
    }
};

[[noreturn]] void raise_type_error(const char* prefix, const std::string& what) {
    const std::string message = std::string(prefix) + ": " + what;
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw nb::python_error();
}

// An array of a state as it is read: its values, or the array beside the
// bytes, which must be the one they name: None for no array, else a
// one-dimensional, C-contiguous array of T in host memory (never converted)
// of the length and digest that the bytes give.
template <class T, class Core>
struct ReadArray {
    std::optional<std::vector<Core>> values;
    std::optional<Array1D<T>> array;

    void read(ByteReader& in, ArrayRef<const Core>& into, const char* field, bool shared, nb::handle beside,
              const char* prefix) {
        if (!shared) {
            checkpoint::read_values(in, into, values, field);
            return;
        }
        const auto attached = in.get<std::uint8_t>(field);
        if (attached > 1) checkpoint::refuse(std::string(field) + " holds " + std::to_string(attached) + ", not a bool");
        if (attached == 0) {
            if (!beside.is_none()) checkpoint::refuse(std::string(field) + " was saved without an array, one is beside it");
            into = {};
            return;
        }
        const auto size = in.get<std::uint64_t>(field);
        const auto digest = in.get<std::uint64_t>(field);
        Array1D<T>& given = array.emplace();
        if (beside.is_none() || !nb::try_cast(beside, given, /*convert=*/false)) {
            raise_type_error(prefix, std::string(field) + " must be the one-dimensional, C-contiguous array that was "
                                                          "saved");
        }
        into = read_view<Core>(given);
        if (into.size != size || digest_of(into) != digest) {
            checkpoint::refuse(std::string(field) + " is not the array that was saved: its length or values differ");
        }
    }

    // Once everything is read and checked: the array the new object holds, and `into` viewing it.
    std::optional<Array1D<T>> built(ArrayRef<const Core>& into) {
        if (values) array = owned_array<T>(std::move(*values));
        if (array) into = read_view<Core>(*array);
        return array;
    }
};

std::span<const unsigned char> bytes_at(nb::handle state, std::size_t index, const char* prefix) {
    if (!nb::isinstance<nb::bytes>(state[index])) raise_type_error(prefix, "its checkpoint must be bytes");
    const auto bytes = nb::borrow<nb::bytes>(state[index]);
    return {reinterpret_cast<const unsigned char*>(bytes.c_str()), bytes.size()};
}

// The state's bytes, once its length is one of a pickled and a copied state's.
std::span<const unsigned char> checked_bytes(nb::handle state, std::size_t pickled, std::size_t shared,
                                             const char* prefix, const char* form) {
    if (nb::len(state) != pickled && nb::len(state) != shared) raise_value_error(prefix, form);
    return bytes_at(state, 1, prefix);
}

// ... and the length that the bytes' layout gives.
void require_length(nb::handle state, Layout layout, std::size_t pickled, std::size_t shared, const char* prefix,
                    const char* form) {
    const std::size_t expected = layout == Layout::models_beside ? pickled : shared;
    if (nb::len(state) != expected) raise_value_error(prefix, form);
}

constexpr const char* kModelForm = "a state of format 2 is (2, bytes), or (2, bytes, prediction_cache) for a copy";
constexpr const char* kClassifierForm =
    "a state of format 4 is (4, bytes, models), or (4, bytes, models, id_list, true_labels) for a copy";

std::string model_payload(const BSL_SM& record, Arrays arrays) {
    checkpoint::check_savable(record);
    ByteWriter out;
    ArrayWriter parts{arrays};
    checkpoint::FieldWriter(out, parts).record(record);
    return std::move(out.bytes());
}

// The digest by which a classifier's state names a model: that of what no
// run changes (its name, prediction array, trust and bonuses). Not its
// adaptive state: a copy or pickle taken while another thread runs the
// classifier holds the models' states from a moment after its own, and each
// model's own bytes carry their checksum.
std::uint64_t model_digest(BoundModel& model) {
    return digest_of(locked(model, [&] {
        ByteWriter out;
        ArrayWriter arrays{Arrays::shared};
        checkpoint::FieldWriter writer(out, arrays);
        writer.value(model.name), writer.value(model.prediction_cache), writer.value(model.trust);
        writer.value(model.nclass_bonus), writer.value(model.pclass_bonus);
        return std::move(out.bytes());
    }));
}

struct ModelReader {
    bool shared;
    nb::handle cache;
    ReadArray<float, float> read;

    void read_array(ByteReader& in, ArrayRef<const float>& into, const char* field) {
        read.read(in, into, field, shared, cache, kModelState);
    }
};

// A classifier's models as its state holds them beside its bytes: each as
// the digest of the object that stands for it.
struct ClassifierWriter : ArrayWriter {
    std::function<nb::object(BSL_SM*)> object_of;
    nb::list objects;

    void write_model(ByteWriter& out, const BSL_SM& model) {
        const nb::object object = object_of(const_cast<BSL_SM*>(&model));
        objects.append(object);
        out.put(model_digest(nb::cast<BoundModel&>(object)));
    }
};

struct ClassifierReader {
    bool shared;
    nb::tuple models;
    nb::handle id_list;
    nb::handle true_labels;
    std::unordered_set<BoundModel*> seen;
    ReadArray<std::int64_t, std::int64_t> read_ids;
    ReadArray<bool, std::uint8_t> read_labels;

    std::size_t least_model_bytes() const { return sizeof(std::uint64_t); }

    BSL_SM* read_model(ByteReader& in, std::uint32_t, std::size_t index) {
        const auto digest = in.get<std::uint64_t>("the table of models");
        if (index >= models.size()) {
            checkpoint::refuse("its bytes name more models than the " + std::to_string(models.size()) + " beside them");
        }
        BoundModel* model = nullptr;
        if (!nb::try_cast(models[index], model, /*convert=*/false) || model == nullptr) {
            raise_type_error(kClassifierState, "model " + std::to_string(index) + " must be a BSL_SM_cpp object");
        }
        if (model_digest(*model) != digest || !seen.insert(model).second) {
            checkpoint::refuse("model " + std::to_string(index) + " is not the model that was saved with it");
        }
        return model;
    }
    void read_array(ByteReader& in, ArrayRef<const std::int64_t>& into, const char* field) {
        read_ids.read(in, into, field, shared, id_list, kClassifierState);
    }
    void read_array(ByteReader& in, ArrayRef<const std::uint8_t>& into, const char* field) {
        read_labels.read(in, into, field, shared, true_labels, kClassifierState);
    }
};

}  // namespace

void raise_value_error(const char* prefix, const char* what) {
    const std::string message = std::string(prefix) + ": " + what;
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw nb::python_error();
}

nb::tuple checked_model_state(BoundModel& model, Arrays arrays) {
    const std::lock_guard lock(lock_of(model));
    const std::string sealed =
        checkpoint::seal({kModelKind, BSL_SM::kSavedFormat, layout_of(arrays)}, model_payload(model, arrays));
    nb::bytes bytes(sealed.data(), sealed.size());
    if (arrays == Arrays::inside) return nb::make_tuple(BSL_SM::kSavedFormat, bytes);
    return nb::make_tuple(BSL_SM::kSavedFormat, bytes, nb::cast(model.prediction_cache_owner));
}

ReadModel read_checked_model(nb::handle state) {
    const std::span<const unsigned char> bytes = checked_bytes(state, 2, 3, kModelState, kModelForm);
    return refusing(kModelState, [&] {
        const checkpoint::Opened opened =
            checkpoint::open_sealed(bytes, kModelKind, {Layout::models_beside, Layout::models_and_arrays_beside},
                                    BSL_SM::kCheckedFormat, BSL_SM::kSavedFormat);
        require_length(state, opened.layout, 2, 3, kModelState, kModelForm);
        const bool shared = opened.layout == Layout::models_and_arrays_beside;
        ReadModel read;
        ModelReader parts{shared, shared ? nb::handle(state[2]) : nb::handle(), {}};
        ByteReader in(opened.payload);
        checkpoint::FieldReader(in, parts, opened.version).record(read.record);
        in.expect_end("the model's fields");
        BSL_SM::check(read.record);
        read.cache = parts.read.built(read.record.prediction_cache);
        return read;
    });
}

nb::tuple checked_classifier_state(const ClassifierSnapshot& saved, const std::function<nb::object(BSL_SM*)>& object_of,
                                   BoundClassifier& self, Arrays arrays) {
    ClassifierWriter parts{{arrays}, object_of, {}};
    const std::string sealed =
        checkpoint::seal({checkpoint::kClassifierKind, ClassifierSnapshot::kSavedFormat, layout_of(arrays)},
                         checkpoint::classifier_payload(saved, parts));
    nb::bytes bytes(sealed.data(), sealed.size());
    if (arrays == Arrays::inside) return nb::make_tuple(ClassifierSnapshot::kSavedFormat, bytes, nb::tuple(parts.objects));
    return nb::make_tuple(ClassifierSnapshot::kSavedFormat, bytes, nb::tuple(parts.objects),
                          nb::cast(self.id_list_owner), nb::cast(self.true_labels_owner));
}

ReadClassifier read_checked_classifier(nb::handle state) {
    const std::span<const unsigned char> bytes = checked_bytes(state, 3, 5, kClassifierState, kClassifierForm);
    return refusing(kClassifierState, [&] {
        const checkpoint::Opened opened = checkpoint::open_sealed(
            bytes, checkpoint::kClassifierKind, {Layout::models_beside, Layout::models_and_arrays_beside},
            ClassifierSnapshot::kCheckedFormat, ClassifierSnapshot::kSavedFormat);
        require_length(state, opened.layout, 3, 5, kClassifierState, kClassifierForm);
        if (!nb::isinstance<nb::tuple>(state[2])) raise_type_error(kClassifierState, "its models must be a tuple");
        const bool shared = opened.layout == Layout::models_and_arrays_beside;
        ClassifierReader parts{shared, nb::borrow<nb::tuple>(state[2]), shared ? nb::handle(state[3]) : nb::handle(),
                               shared ? nb::handle(state[4]) : nb::handle(), {}, {}, {}};
        ReadClassifier read;
        checkpoint::read_classifier_payload(opened.payload, opened.version, read.snapshot, parts);
        if (parts.seen.size() != parts.models.size()) {
            checkpoint::refuse(std::to_string(parts.models.size()) + " models beside bytes that name " +
                               std::to_string(parts.seen.size()));
        }
        QELT::check(read.snapshot);
        read.id_list = parts.read_ids.built(read.snapshot.id_list);
        read.true_labels = parts.read_labels.built(read.snapshot.true_labels);
        return read;
    });
}

}  // namespace qelt::bindings
