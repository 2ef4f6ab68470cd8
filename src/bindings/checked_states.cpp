#include "checked_states.hpp"

#include <nanobind/stl/string.h>

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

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

template <class T>
std::uint64_t digest_of(const ArrayRef<const T>& array) {
    return xxh64(reinterpret_cast<const unsigned char*>(array.data), array.size * sizeof(T), 0);
}

// An array as the bytes name it: whether there is one, its length and its digest.
template <class T>
void write_digest(ByteWriter& out, const ArrayRef<const T>& array) {
    out.put<std::uint8_t>(array.attached ? 1 : 0);
    if (!array.attached) return;
    out.put<std::uint64_t>(array.size);
    out.put(digest_of(array));
}

[[noreturn]] void raise_type_error(const char* prefix, const std::string& what) {
    const std::string message = std::string(prefix) + ": " + what;
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw nb::python_error();
}

std::span<const unsigned char> bytes_at(nb::handle state, std::size_t index, const char* prefix) {
    if (!nb::isinstance<nb::bytes>(state[index])) raise_type_error(prefix, "its checkpoint must be bytes");
    const auto bytes = nb::borrow<nb::bytes>(state[index]);
    return {reinterpret_cast<const unsigned char*>(bytes.c_str()), bytes.size()};
}

// The array beside the bytes, which must be the one they name: None for no
// array, else a one-dimensional, C-contiguous array of T in host memory (as
// pickled, never converted) of the length and digest that the bytes give.
template <class T, class Core>
std::optional<Array1D<T>> read_beside(ByteReader& in, nb::handle given, ArrayRef<const Core>& into, const char* field,
                                      const char* prefix) {
    const auto attached = in.get<std::uint8_t>(field);
    if (attached > 1) checkpoint::refuse(std::string(field) + " holds " + std::to_string(attached) + ", not a bool");
    if (attached == 0) {
        if (!given.is_none()) checkpoint::refuse(std::string(field) + " was saved without an array, one is beside it");
        into = {};
        return std::nullopt;
    }
    const auto size = in.get<std::uint64_t>(field);
    const auto digest = in.get<std::uint64_t>(field);
    Array1D<T> array;
    if (given.is_none() || !nb::try_cast(given, array, /*convert=*/false)) {
        raise_type_error(prefix, std::string(field) + " must be the one-dimensional, C-contiguous array that was "
                                                      "saved");
    }
    into = read_view<Core>(array);
    if (into.size != size || digest_of(into) != digest) {
        checkpoint::refuse(std::string(field) + " is not the array that was saved: its length or values differ");
    }
    return array;
}

// A model's arrays, named by digest.
struct ModelDigests {
    template <class T>
    void write_array(ByteWriter& out, const ArrayRef<const T>& array) {
        write_digest(out, array);
    }
};

std::string model_payload(const BSL_SM& record) {
    ByteWriter out;
    ModelDigests parts;
    checkpoint::FieldWriter(out, parts).record(record);
    return std::move(out.bytes());
}

// The digest by which a classifier's state names a model: its payload's.
std::uint64_t model_digest(BoundModel& model) {
    const std::string payload = locked(model, [&] { return model_payload(model); });
    return xxh64(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), 0);
}

struct ModelBeside {
    nb::handle cache;
    std::optional<FloatArray> read;

    void read_array(ByteReader& in, ArrayRef<const float>& into, const char* field) {
        read = read_beside<float>(in, cache, into, field, kModelState);
    }
};

// A classifier's models and arrays as its state holds them beside its bytes.
struct ClassifierBeside {
    std::function<nb::object(BSL_SM*)> object_of;
    nb::list objects;

    // Writing: each model as the digest of the object that stands for it.
    void write_model(ByteWriter& out, const BSL_SM& model) {
        const nb::object object = object_of(const_cast<BSL_SM*>(&model));
        objects.append(object);
        out.put(model_digest(nb::cast<BoundModel&>(object)));
    }
    template <class T>
    void write_array(ByteWriter& out, const ArrayRef<const T>& array) {
        write_digest(out, array);
    }
};

struct ClassifierObjects {
    nb::tuple models;
    nb::handle id_list;
    nb::handle true_labels;
    ReadClassifier& read;

    std::unordered_set<BoundModel*> seen;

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
        read.id_list = read_beside<std::int64_t>(in, id_list, into, field, kClassifierState);
    }
    void read_array(ByteReader& in, ArrayRef<const std::uint8_t>& into, const char* field) {
        read.true_labels = read_beside<bool>(in, true_labels, into, field, kClassifierState);
    }
};

}  // namespace

void raise_value_error(const char* prefix, const char* what) {
    const std::string message = std::string(prefix) + ": " + what;
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw nb::python_error();
}

nb::tuple checked_model_state(BoundModel& model) {
    const std::lock_guard lock(lock_of(model));
    const std::string sealed = checkpoint::seal({kModelKind, BSL_SM::kSavedFormat, Layout::beside_objects},
                                                model_payload(model));
    return nb::make_tuple(BSL_SM::kSavedFormat, nb::bytes(sealed.data(), sealed.size()),
                          nb::cast(model.prediction_cache_owner));
}

ReadModel read_checked_model(nb::handle state) {
    if (nb::len(state) != 3) {
        raise_value_error(kModelState, "a state of format 2 is (2, bytes, prediction_cache or None)");
    }
    const std::span<const unsigned char> bytes = bytes_at(state, 1, kModelState);
    return refusing(kModelState, [&] {
        const checkpoint::Opened opened = checkpoint::open_sealed(bytes, kModelKind, Layout::beside_objects,
                                                                  BSL_SM::kCheckedFormat, BSL_SM::kSavedFormat);
        ReadModel read;
        ModelBeside parts{state[2], std::nullopt};
        ByteReader in(opened.payload);
        checkpoint::FieldReader(in, parts, opened.version).record(read.record);
        in.expect_end("the model's fields");
        read.cache = std::move(parts.read);
        return read;
    });
}

nb::tuple checked_classifier_state(const ClassifierSnapshot& saved, const std::function<nb::object(BSL_SM*)>& object_of,
                                   BoundClassifier& self) {
    ClassifierBeside parts{object_of, {}};
    const std::string sealed =
        checkpoint::seal({checkpoint::kClassifierKind, ClassifierSnapshot::kSavedFormat, Layout::beside_objects},
                         checkpoint::classifier_payload(saved, parts));
    return nb::make_tuple(ClassifierSnapshot::kSavedFormat, nb::bytes(sealed.data(), sealed.size()),
                          nb::tuple(parts.objects), nb::cast(self.id_list_owner), nb::cast(self.true_labels_owner));
}

ReadClassifier read_checked_classifier(nb::handle state) {
    if (nb::len(state) != 5) {
        raise_value_error(kClassifierState,
                          "a state of format 4 is (4, bytes, models, id_list or None, true_labels or None)");
    }
    const std::span<const unsigned char> bytes = bytes_at(state, 1, kClassifierState);
    if (!nb::isinstance<nb::tuple>(state[2])) raise_type_error(kClassifierState, "its models must be a tuple");
    return refusing(kClassifierState, [&] {
        const checkpoint::Opened opened =
            checkpoint::open_sealed(bytes, checkpoint::kClassifierKind, Layout::beside_objects,
                                    ClassifierSnapshot::kCheckedFormat, ClassifierSnapshot::kSavedFormat);
        ReadClassifier read;
        ClassifierObjects parts{nb::borrow<nb::tuple>(state[2]), state[3], state[4], read};
        checkpoint::read_classifier_payload(opened.payload, opened.version, read.snapshot, parts);
        if (parts.seen.size() != parts.models.size()) {
            checkpoint::refuse(std::to_string(parts.models.size()) + " models beside bytes that name " +
                               std::to_string(parts.seen.size()));
        }
        QELT::check(read.snapshot);
        return read;
    });
}

}  // namespace qelt::bindings
