// A sample's information opinions, its reference and each model's conflict
// with it, over any lane type.
#pragma once

#include "steps/lanes.hpp"

namespace qelt::steps {
namespace {

// The disbelief of a dogmatic opinion (no uncertainty): 1 − its belief. A
// model's information opinion is its prediction's; the reference is one too.
template <class F>
F dogmatic_disbelief(F belief) {
    return 1.0f - belief;
}

// A sum over the models, which the caller adds in registration order from 0,
// divided by their number: the mean prediction, the average conflict.
template <class F>
F mean_over_models(F sum, float model_count) {
    return sum / model_count;
}

// A model's conflict with the reference: the distance of the beliefs.
template <class F>
F conflict_with(F prediction, F reference_belief) {
    return magnitude(prediction - reference_belief);
}

// How far a model's conflict stands out from the average conflict.
template <class F>
F distance_to_average(F conflict, F average_conflict) {
    return conflict - average_conflict;
}

// A model conflicts when its conflict stands out by more than the threshold
// (a NaN distance never does).
template <class F>
Mask<F> conflicts(F conflict, F average_conflict, float threshold) {
    return distance_to_average(conflict, average_conflict) > threshold;
}

}  // namespace
}  // namespace qelt::steps
