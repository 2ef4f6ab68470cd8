/*
 * Settles which kernel a call gets: CPU detection bounds the choice, a name is accepted only
 * within that bound, and `automatic` gives way to a concrete target by model count. `resolve`
 * comes before `runs` and `kernel_of`, since neither of these treats `automatic` as a request to
 * choose.
 */
#include "kernels/targets.hpp"

namespace qelt::kernels {

const char* target_name(Target target) {
    switch (target) {
        case Target::automatic:
            return "automatic";
        case Target::stepwise:
            return "stepwise";
        case Target::sse2:
            return "sse2";
        case Target::avx2:
            return "avx2";
        case Target::avx512:
            return "avx512";
    }
    return "";
}

namespace {

// All four AVX-512 subsets must be present; a CPU with only some of them falls through to the AVX2
// test.
Target detect_widest() {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")) {
        return Target::avx512;
    }
    // SSE2 is part of x86-64.
    return __builtin_cpu_supports("avx2") ? Target::avx2 : Target::sse2;
}

}  // namespace

Target widest_target() {
    // Detected on the first call and kept; initialisation of a local static is thread-safe.
    static const Target widest = detect_widest();
    return widest;
}

std::vector<Target> supported_targets() {
    std::vector<Target> targets = {Target::stepwise, Target::sse2};
    if (widest_target() != Target::sse2) targets.push_back(Target::avx2);
    if (widest_target() == Target::avx512) targets.push_back(Target::avx512);
    return targets;
}

std::optional<Target> supported_target(std::string_view name) {
    // Matched apart because the supported list holds concrete targets only.
    if (name == target_name(Target::automatic)) return Target::automatic;
    for (const Target target : supported_targets()) {
        if (name == target_name(target)) return target;
    }
    return std::nullopt;
}

Target resolve(Target target, std::size_t model_count) {
    if (target != Target::automatic) return target;
    // Up to 8 models, AVX-512 only adds empty lanes and, on some CPUs, a lower
    // clock rate: AVX2 was as fast or faster in every mode, with or without
    // flows, even where groups of 16 samples fill the wider vectors.
    const Target widest = widest_target();
    return widest == Target::avx512 && model_count < kAvx512FewestModels ? Target::avx2 : widest;
}

bool runs(Target target, std::size_t model_count) {
    std::size_t lanes = 0;
    switch (target) {
        case Target::sse2:
            lanes = 4;
            break;
        case Target::avx2:
            lanes = 8;
            break;
        case Target::avx512:
            lanes = 16;
            break;
        default:
            // `automatic` and `stepwise` have no vector kernel.
            return false;
    }
    // With 16 vectors, SSE2 holds up to 64 models, AVX2 128 and AVX-512 256.
    return model_count <= kMaxVectors * lanes;
}

void (*kernel_of(Target target))(RunArgs&) {
    switch (target) {
        case Target::avx512:
            return run_avx512;
        case Target::avx2:
            return run_avx2;
        default:
            return run_sse2;
    }
}

}  // namespace qelt::kernels
