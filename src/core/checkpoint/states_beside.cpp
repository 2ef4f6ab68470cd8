/*
 * Seals a model's state, opens the states of models and classifiers, and ties a classifier's
 * payload to the model objects beside it by digest. For each model, read_name takes the digest
 * from the payload and require_named compares it with the object found. require_all_named comes
 * last, since it counts what require_named recorded.
 */
#include "checkpoint/states_beside.hpp"

#include <utility>

#include "checkpoint/field_codec.hpp"
#include "ensemble/guarded.hpp"
#include "hashing/xxh64.hpp"

namespace qelt::checkpoint {

std::uint64_t digest_of(std::span<const unsigned char> bytes) { return xxh64(bytes.data(), bytes.size(), 0); }

std::string sealed_model(const BSL_SM& model, Layout layout) {
    check_savable(model);
    ByteWriter out;
    ArrayWriter arrays{layout};
    FieldWriter(out, arrays).record(model);
    return seal({kModelKind, BSL_SM::kSavedFormat, layout}, out.bytes());
}

Opened open_model(std::span<const unsigned char> bytes) {
    // A self_contained envelope is refused here, as its layout is not listed.
    return open_sealed(bytes, kModelKind, {Layout::models_beside, Layout::models_and_arrays_beside},
                       BSL_SM::kCheckedFormat, BSL_SM::kSavedFormat);
}

std::uint64_t model_digest(BSL_SM& model) {
    const std::string named = locked(model, [&] {
        ByteWriter out;
        // The layout is fixed so that a model has one digest, whichever layout the states around
        // it use.
        ArrayWriter arrays{Layout::models_and_arrays_beside};
        FieldWriter writer(out, arrays);
        writer.value(model.name), writer.value(model.prediction_cache), writer.value(model.trust);
        writer.value(model.nclass_bonus), writer.value(model.pclass_bonus);
        return std::move(out.bytes());
    });
    return digest_of({reinterpret_cast<const unsigned char*>(named.data()), named.size()});
}

Opened open_classifier(std::span<const unsigned char> bytes) {
    return open_sealed(bytes, kClassifierKind, {Layout::models_beside, Layout::models_and_arrays_beside},
                       ClassifierSnapshot::kCheckedFormat, ClassifierSnapshot::kSavedFormat);
}

std::uint64_t ModelsBeside::read_name(ByteReader& in, std::size_t index) const {
    const auto digest = in.get<std::uint64_t>("the table of models");
    // Indices start at 0: with 2 models beside the bytes, index 2 is refused.
    if (index >= count_) refuse("its bytes name more models than the " + std::to_string(count_) + " beside them");
    return digest;
}

void ModelsBeside::require_named(BSL_SM& model, std::uint64_t saved_as, std::size_t index) {
    // The digest is compared first, so a model that fails it never enters seen_. Distinct objects
    // with equal digests both pass; the same object twice does not.
    if (model_digest(model) != saved_as || !seen_.insert(&model).second) {
        refuse("model " + std::to_string(index) + " is not the model that was saved with it");
    }
}

void ModelsBeside::require_all_named() const {
    // Catches a payload that names too few: 3 models beside it and 2 named is refused.
    if (seen_.size() != count_) {
        refuse(std::to_string(count_) + " models beside bytes that name " + std::to_string(seen_.size()));
    }
}

}  // namespace qelt::checkpoint
