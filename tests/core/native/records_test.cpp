// What the Python surface cannot reach: moves of a model record and the limit
// on the number of registered models.
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "ensemble/classifier.hpp"

namespace {

void moved_model_keeps_its_numbers_and_loses_array_and_name() {
    std::vector<float> cache = {0.25f, 0.75f};
    qelt::BSL_SM source;
    source.name = "a model name long enough to live on the heap";
    // The record gets only a pointer and a size into the local vector, so cache has to outlive
    // each record that refers to it.
    source.prediction_cache = {cache.data(), cache.size()};
    source.trust_from_mcc(0.8f);
    source.set_bonuses(0.1f, 0.2f);

    // Copying is shallow for the array: both records point at the same two floats, while the name
    // is compared by value.
    const qelt::BSL_SM copy = source;
    CHECK(copy.prediction_cache.data == cache.data() && copy.name == source.name);

    qelt::BSL_SM moved = std::move(source);
    CHECK(moved.prediction_cache.data == cache.data() && moved.prediction_cache.size == 2);
    CHECK(moved.name == copy.name && moved.pclass_bonus == 0.2f && moved.trust.b == copy.trust.b);
    CHECK(!source.prediction_cache.attached && source.prediction_cache.data == nullptr);
    CHECK(source.name.empty());
    // Plain numbers survive in the moved-from record; only the array view and the name are reset.
    CHECK(source.pclass_bonus == 0.2f && source.trust.b == copy.trust.b);

    qelt::BSL_SM assigned;
    assigned = std::move(moved);
    CHECK(assigned.name == copy.name && assigned.prediction_cache.data == cache.data());
    CHECK(moved.name.empty() && !moved.prediction_cache.attached);
}

void model_count_is_limited() {
    qelt::QELT classifier;
    qelt::BSL_SM model;
    model.name = "one too many";
    // Setting the counter directly reaches the limit without registering two billion models, so
    // the containers are still empty when add_model is called.
    classifier.model_count = qelt::QELT::kMaxModels;
    bool refused = false;
    try {
        classifier.add_model(model);
    } catch (const std::overflow_error& error) {
        refused = std::string(error.what()) == "Maximum number of models reached!";
    }
    // A refused model must leave no trace in either container.
    CHECK(refused && classifier.models.empty() && classifier.slmodels_dict.empty());
    // The limit is 2^31 - 2, one below the largest signed 32-bit value.
    CHECK(qelt::QELT::kMaxModels == 2147483646);
}

}  // namespace

int main() {
    moved_model_keeps_its_numbers_and_loses_array_and_name();
    model_count_is_limited();
    return failures == 0 ? 0 : 1;
}
