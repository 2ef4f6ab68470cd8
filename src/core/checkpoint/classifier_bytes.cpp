/*
 * Encodes a classifier as one sealed run of bytes and decodes it again. Both directions use the
 * payload templates of classifier_payload.hpp, which call back into a small struct here for the
 * models and arrays. On reading, that struct stores the records and array values in the
 * DecodedClassifier while the snapshot only points at them, so the snapshot must not be used after
 * the DecodedClassifier is gone.
 */
#include "checkpoint/classifier_bytes.hpp"

#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "checkpoint/array_values.hpp"
#include "checkpoint/classifier_payload.hpp"
#include "checkpoint/sealed.hpp"
#include "ensemble/classifier.hpp"
#include "ensemble/guarded.hpp"

namespace qelt::checkpoint {

namespace {

struct WrittenInside {
    template <class T>
    void write_array(ByteWriter& out, const ArrayRef<const T>& array) {
        write_values(out, array);
    }
    void write_model(ByteWriter& out, const BSL_SM& model) { FieldWriter(out, *this).record(model); }
};

struct ReadInside {
    DecodedClassifier& decoded;

    // A model's record takes a byte at least for each of its fields.
    std::size_t least_model_bytes() const { return saved_field_count<BSL_SM>(BSL_SM::kSavedFormat); }

    // The entry is appended before its fields are read because the float overload of read_array
    // puts the cache in models.back(). The pointer returned stays good while the vector grows,
    // since each record has its own allocation.
    BSL_SM* read_model(ByteReader& in, std::uint32_t version, std::size_t index) {
        DecodedModel& model = decoded.models.emplace_back();
        model.record = std::make_unique<BSL_SM>();
        FieldReader(in, *this, version).record(*model.record);
        try {
            BSL_SM::check(*model.record);
        } catch (const std::invalid_argument& error) {
            refuse("model " + std::to_string(index) + ": " + error.what());
        }
        return model.record.get();
    }
    void read_array(ByteReader& in, ArrayRef<const float>& into, const char* field) {
        read_values(in, into, decoded.models.back().cache, field);
    }
    void read_array(ByteReader& in, ArrayRef<const std::int64_t>& into, const char* field) {
        read_values(in, into, decoded.id_list, field);
    }
    void read_array(ByteReader& in, ArrayRef<const std::uint8_t>& into, const char* field) {
        read_values(in, into, decoded.true_labels, field);
    }
};

}  // namespace

std::string classifier_bytes(const ClassifierSnapshot& snapshot) {
    WrittenInside parts;
    return seal({kClassifierKind, ClassifierSnapshot::kSavedFormat, Layout::self_contained},
                classifier_payload(snapshot, parts));
}

std::string classifier_bytes(QELT& classifier) {
    // The classifier's lock is released before a model's is taken, so this function does not hold
    // the two together.
    ClassifierSnapshot snapshot = locked(classifier, [&] { return classifier.snapshot(); });
    std::vector<std::unique_ptr<BSL_SM>> records;
    std::unordered_map<const BSL_SM*, BSL_SM*> copies;
    const auto copy_of = [&](BSL_SM* model) {
        // One copy per distinct model: a model listed twice and also named maps to a single
        // record, so model_table still sees one pointer and stores it once.
        auto [entry, added] = copies.try_emplace(model, nullptr);
        if (added) {
            records.push_back(locked(*model, [&] { return std::make_unique<BSL_SM>(*model); }));
            entry->second = records.back().get();
        }
        return entry->second;
    };
    for (BSL_SM*& model : snapshot.models) model = copy_of(model);
    for (auto& entry : snapshot.names) entry.second = copy_of(entry.second);
    return classifier_bytes(snapshot);
}

DecodedClassifier classifier_from_bytes(std::span<const unsigned char> bytes) {
    const Opened opened = open_sealed(bytes, kClassifierKind, {Layout::self_contained},
                                      ClassifierSnapshot::kCheckedFormat, ClassifierSnapshot::kSavedFormat);
    DecodedClassifier decoded;
    ReadInside parts{decoded};
    read_classifier_payload(opened.payload, opened.version, decoded.snapshot, parts);
    try {
        QELT::check(decoded.snapshot);
    } catch (const std::overflow_error& error) {
        // Turns the overflow into std::invalid_argument, the one type the header promises for a
        // refused checkpoint.
        refuse(error.what());
    }
    return decoded;
}

}  // namespace qelt::checkpoint
