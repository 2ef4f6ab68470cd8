#include "bindings.hpp"

// The attribute order of the module is part of its surface.
NB_MODULE(qelt_cpp, m) {
    qelt::bindings::bind_classifier(m);
    qelt::bindings::bind_model(m);
    qelt::bindings::bind_opinion_functions(m);
    qelt::bindings::bind_opinion(m);
    qelt::bindings::bind_kernel_targets(m);
}
