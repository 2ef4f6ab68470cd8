// A classifier's checkpoint that holds everything, data only: its state, the
// records of its models and the values of every array (the self-contained
// layout of checkpoint/sealed.hpp).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ensemble/classifier.hpp"
#include "ensemble/classifier_snapshot.hpp"
#include "ensemble/model.hpp"

namespace qelt::checkpoint {

std::string classifier_bytes(const ClassifierSnapshot& snapshot);
// The classifier as it stands while other threads may run it: its snapshot
// taken under its lock, each model's record copied under the model's own
// (ensemble/guarded.hpp), so that encoding reads no record a call changes.
std::string classifier_bytes(QELT& classifier);

// A model read back, and the values of its prediction_cache (none when it
// had no array), which its record views.
struct DecodedModel {
    std::unique_ptr<BSL_SM> record;
    std::optional<std::vector<float>> cache;
};

// A classifier read back and checked (QELT::check): the snapshot's models
// are the records of `models`, its arrays view the values held here.
struct DecodedClassifier {
    ClassifierSnapshot snapshot;
    std::vector<DecodedModel> models;
    std::optional<std::vector<std::int64_t>> id_list;
    std::optional<std::vector<std::uint8_t>> true_labels;
};

// Throws std::invalid_argument naming what is wrong, before anything is
// allocated that the bytes could not hold.
DecodedClassifier classifier_from_bytes(std::span<const unsigned char> bytes);

}  // namespace qelt::checkpoint
