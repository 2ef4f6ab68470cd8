// The checked states of the layouts that keep objects beside their payload
// (checkpoint/sealed.hpp): a pickled state, whose models are objects beside
// it (models_beside), and a copy's, whose arrays are too, shared with the
// original (models_and_arrays_beside). The payload names each object beside
// it by its digest (XXH64), so that a damaged or swapped object is refused
// like damaged bytes (std::invalid_argument). The caller keeps the objects
// and finds each one the payload names; what is written, read and checked
// is here.
//
// An array beside the payload is named by a byte 0 or 1 for whether there
// is one, then its length (uint64) and the digest of its elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "checkpoint/array_values.hpp"
#include "checkpoint/bytes.hpp"
#include "checkpoint/classifier_payload.hpp"
#include "checkpoint/sealed.hpp"
#include "ensemble/array_ref.hpp"
#include "ensemble/classifier.hpp"
#include "ensemble/classifier_snapshot.hpp"
#include "ensemble/model.hpp"

namespace qelt::checkpoint {

// The kind of a model's state (checkpoint/sealed.hpp).
inline constexpr std::string_view kModelKind = "BSLM";

std::uint64_t digest_of(std::span<const unsigned char> bytes);

template <class T>
std::uint64_t digest_of(const ArrayRef<const T>& array) {
    return digest_of({reinterpret_cast<const unsigned char*>(array.data), array.size * sizeof(T)});
}

// Arrays as a state of `layout` holds them: their values inside, or their digests.
struct ArrayWriter {
    Layout layout;

    template <class T>
    void write_array(ByteWriter& out, const ArrayRef<const T>& array) {
        if (layout == Layout::models_and_arrays_beside) {
            out.put<std::uint8_t>(array.attached ? 1 : 0);
            if (!array.attached) return;
            out.put<std::uint64_t>(array.size);
            out.put(digest_of(array));
        } else {
            write_values(out, array);
        }
    }
};

// An array field of a state as it is read: its values, or the array beside
// the payload, which must be the one it names. `present` says whether there
// is an object beside it, and `given()` gives that object as an array once
// the payload names one (the caller refuses an object that is none).
template <class Core>
struct ArrayReader {
    std::optional<std::vector<Core>> values;

    template <class Given>
    void read(ByteReader& in, ArrayRef<const Core>& into, const char* field, Layout layout, bool present,
              Given&& given) {
        if (layout != Layout::models_and_arrays_beside) {
            read_values(in, into, values, field);
            return;
        }
        const auto attached = in.get<std::uint8_t>(field);
        if (attached > 1) refuse(std::string(field) + " holds " + std::to_string(attached) + ", not a bool");
        if (attached == 0) {
            if (present) refuse(std::string(field) + " was saved without an array, one is beside it");
            into = {};
            return;
        }
        const auto size = in.get<std::uint64_t>(field);
        const auto digest = in.get<std::uint64_t>(field);
        into = given();
        if (into.size != size || digest_of(into) != digest) {
            refuse(std::string(field) + " is not the array that was saved: its length or values differ");
        }
    }
};

// A model's state: its record, under the model's lock (the caller's).
std::string sealed_model(const BSL_SM& model, Layout layout);
Opened open_model(std::span<const unsigned char> bytes);

// Reads a model's payload into `record` and checks it (BSL_SM::check);
// `parts` gives `read_array` as ArrayReader does.
template <class Parts>
void read_model(const Opened& opened, BSL_SM& record, Parts& parts) {
    ByteReader in(opened.payload);
    FieldReader(in, parts, opened.version).record(record);
    in.expect_end("the model's fields");
    BSL_SM::check(record);
}

// The digest by which a classifier's state names a model: that of what no
// run changes (its name, prediction array, trust and bonuses), read under
// the model's lock. Not its adaptive state: a copy or pickle taken while
// another thread runs the classifier holds the models' states from a moment
// after its own, and each model's own state carries its checksum.
std::uint64_t model_digest(BSL_SM& model);

// Writes the name of a model beside a classifier's payload.
inline void write_model_name(ByteWriter& out, BSL_SM& model) { out.put(model_digest(model)); }

// A classifier's state: `parts` writes each model (write_model_name) and the
// arrays (ArrayWriter) as `layout` holds them.
template <class Parts>
std::string sealed_classifier(const ClassifierSnapshot& snapshot, Parts& parts, Layout layout) {
    return seal({kClassifierKind, ClassifierSnapshot::kSavedFormat, layout}, classifier_payload(snapshot, parts));
}

Opened open_classifier(std::span<const unsigned char> bytes);

// The models beside a classifier's payload as it names them: each the one
// whose digest it gives, each once, all of them.
class ModelsBeside {
public:
    explicit ModelsBeside(std::size_t count) : count_(count) {}

    // The digest of the model at `index`, which must be one beside the payload.
    std::uint64_t read_name(ByteReader& in, std::size_t index) const;
    // Refuses a model other than the one named `saved_as`, or one named twice.
    void require_named(BSL_SM& model, std::uint64_t saved_as, std::size_t index);
    void require_all_named() const;

    static constexpr std::size_t kNameBytes = sizeof(std::uint64_t);

private:
    std::size_t count_;
    std::unordered_set<const BSL_SM*> seen_;
};

// Reads a classifier's payload into `snapshot`, whose models `parts` finds
// among `models` (read_classifier_payload), and checks it: every model
// named, the snapshot sound (QELT::check).
template <class Parts>
void read_classifier(const Opened& opened, ClassifierSnapshot& snapshot, Parts& parts, const ModelsBeside& models) {
    read_classifier_payload(opened.payload, opened.version, snapshot, parts);
    models.require_all_named();
    QELT::check(snapshot);
}

}  // namespace qelt::checkpoint
