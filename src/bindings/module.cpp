/*
 * Builds the Python module qelt_cpp: it sets the help text, then each bind function adds its
 * classes or functions to the same module object. The name given to NB_MODULE must match the name
 * the extension is imported by, as Python looks up the entry point from it.
 */
#include "bindings.hpp"

// The attribute order of the module is part of its surface.
NB_MODULE(qelt_cpp, m) {
    m.doc() =
        "Fusion of binary classifiers with subjective-logic opinions and adaptive trust.\n\n"
        "Give each model a BSL_SM_cpp (its name, its trust, its float32 class-1 predictions as "
        "prediction_cache), register them with a QELT_cpp and call predict_proba or predict "
        "with a float32 or uint8 output array: one result per element, written in place. "
        "Opinion and the functions average_fusion, modify_trust and uncertainty_product are "
        "the subjective-logic algebra underneath. All arithmetic is single precision, rounded "
        "in a fixed order, so results are the same bit for bit on every machine.";
    qelt::bindings::bind_classifier(m);
    qelt::bindings::bind_model(m);
    qelt::bindings::bind_opinion_functions(m);
    qelt::bindings::bind_opinion(m);
    qelt::bindings::bind_kernel_targets(m);
    qelt::bindings::bind_saved_fields(m);
    // Placed after the public bindings and before the private helpers, which makes it the last
    // attribute of the public surface.
    m.attr("__version__") = QELT_VERSION;
    // Private helpers of qelt_learn, after every attribute of the surface.
    qelt::bindings::bind_probability_rows(m);
    qelt::bindings::bind_flow_id_hashing(m);
    qelt::bindings::bind_checkpoint_files(m);
    qelt::bindings::bind_sealed_bytes(m);
    qelt::bindings::bind_prior_weights(m);
}
