// The payload of a classifier's checkpoint, in either layout: its table of
// models, then the classifier's saved fields, which name the models by their
// place in the table.
//
//   uint32  the models' format version
//   uint64  how many models the table holds
//           each model as the layout's `Parts` writes it
//           the fields of ClassifierSnapshot::saved_fields
//
// `Parts` gives, to write: `write_model(ByteWriter&, const BSL_SM&)` and
// `write_array(ByteWriter&, const ArrayRef<const T>&)`; to read:
// `least_model_bytes()`, `BSL_SM* read_model(ByteReader&, std::uint32_t
// model_version, std::size_t index)` and `read_array(ByteReader&,
// ArrayRef<const T>&, const char* field)`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "checkpoint/bytes.hpp"
#include "checkpoint/field_codec.hpp"
#include "ensemble/classifier_snapshot.hpp"

namespace qelt::checkpoint {

// The kind of a classifier's checkpoint (checkpoint/sealed.hpp).
inline constexpr std::string_view kClassifierKind = "QELT";

// The models a checkpoint holds, each once: the registration list's in its
// order, then those that only the name map holds, in the order of their names.
std::vector<const BSL_SM*> model_table(const ClassifierSnapshot& snapshot);

// What a load would refuse, a save refuses too (std::invalid_argument), so
// that every checkpoint written is one that loads.
void check_savable(const BSL_SM& record);
void check_savable(const ClassifierSnapshot& snapshot, const std::vector<const BSL_SM*>& table);

// What a record's fields need while they are written: its models' places in
// the table, and the layout's arrays.
template <class Parts>
struct WritingContext {
    Parts& parts;
    std::unordered_map<const BSL_SM*, std::uint32_t> places;

    std::uint32_t model_index(const BSL_SM* model) const { return places.at(model); }
    template <class T>
    void write_array(ByteWriter& out, const ArrayRef<const T>& array) {
        parts.write_array(out, array);
    }
};

template <class Parts>
std::string classifier_payload(const ClassifierSnapshot& snapshot, Parts& parts) {
    const std::vector<const BSL_SM*> table = model_table(snapshot);
    check_savable(snapshot, table);
    WritingContext<Parts> context{parts, {}};
    for (const BSL_SM* model : table) context.places.emplace(model, static_cast<std::uint32_t>(context.places.size()));
    ByteWriter out;
    out.put(BSL_SM::kSavedFormat);
    out.put<std::uint64_t>(table.size());
    for (const BSL_SM* model : table) parts.write_model(out, *model);
    FieldWriter(out, context).record(snapshot);
    return std::move(out.bytes());
}

// What a record's fields need while they are read: the models of the table
// read before them, and the layout's arrays.
template <class Parts>
struct ReadingContext {
    Parts& parts;
    std::vector<BSL_SM*> table;

    BSL_SM* model_at(std::uint32_t index, const char* field) const {
        if (index >= table.size()) {
            refuse(std::string(field) + " names model " + std::to_string(index) + " of a table of " +
                   std::to_string(table.size()));
        }
        return table[index];
    }
    template <class T>
    void read_array(ByteReader& in, ArrayRef<const T>& into, const char* field) {
        parts.read_array(in, into, field);
    }
};

// Reads a classifier's payload of format `version` into `snapshot`, whose
// models are those `parts` gives. The snapshot still has to pass QELT::check.
template <class Parts>
void read_classifier_payload(std::span<const unsigned char> payload, std::uint32_t version,
                             ClassifierSnapshot& snapshot, Parts& parts) {
    ByteReader in(payload);
    const auto model_version = in.get<std::uint32_t>("the models' format version");
    if (model_version < BSL_SM::kCheckedFormat || model_version > BSL_SM::kSavedFormat) {
        refuse("models of format version " + std::to_string(model_version) +
               " cannot be read: this qelt_cpp reads version " + std::to_string(BSL_SM::kSavedFormat));
    }
    ReadingContext<Parts> context{parts, {}};
    const std::size_t count = in.count("the table of models", parts.least_model_bytes());
    for (std::size_t i = 0; i < count; ++i) context.table.push_back(parts.read_model(in, model_version, i));
    FieldReader(in, context, version).record(snapshot);
    in.expect_end("the classifier's fields");
}

}  // namespace qelt::checkpoint
