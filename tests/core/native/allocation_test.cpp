// Counts heap allocations during prediction calls: without the trace, a call
// allocates nothing per sample, and once its buffers have grown, nothing at all.
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "check.hpp"
#include "ensemble/classifier.hpp"

namespace {
long allocations = 0;
}

void* operator new(std::size_t size) {
    ++allocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

struct Workload {
    std::vector<std::vector<float>> predictions;
    std::vector<std::int64_t> flows;
};

// Models that drift together, with one of them contradicting the others on
// every seventh sample, so that calls take every path: quiet stretches,
// conflicts, restoration and averaging fusion.
Workload make_workload(std::size_t models, std::size_t samples, std::size_t flow_count) {
    Workload workload;
    for (std::size_t m = 0; m < models; ++m) {
        std::vector<float> row(samples);
        for (std::size_t t = 0; t < samples; ++t) {
            float p = 0.5f + 0.4f * std::sin(static_cast<float>(t) / 50.0f) + 0.01f * static_cast<float>(m);
            if (m == 0 && t % 7 == 3) p = 1.0f - p;
            row[t] = p;
        }
        workload.predictions.push_back(std::move(row));
    }
    for (std::size_t t = 0; t < samples; ++t) {
        workload.flows.push_back(static_cast<std::int64_t>((t * 7919) % flow_count));
    }
    return workload;
}

// Allocations made by each of two calls of `samples` samples.
std::pair<long, long> count_allocations(std::int32_t mode, bool multi_flow, std::size_t samples) {
    const Workload workload = make_workload(5, samples, 100);
    std::vector<qelt::BSL_SM> models(5);
    qelt::QELT classifier(qelt::steps::Settings{.base_rate_choice = mode});
    for (std::size_t m = 0; m < models.size(); ++m) {
        models[m].name = std::string(1, static_cast<char>('a' + m));
        models[m].trust_from_mcc(0.9f - 0.1f * static_cast<float>(m));
        models[m].prediction_cache = {workload.predictions[m].data(), samples};
        classifier.add_model(models[m]);
    }
    classifier.multi_flow = multi_flow;
    classifier.id_list = {workload.flows.data(), samples};
    std::vector<float> out(samples);
    const long before = allocations;
    classifier.predict_proba(out);
    const long first = allocations - before;
    classifier.predict_proba(out);
    const long second = allocations - before - first;
    CHECK(models[0].pcumulative_conflict + models[0].ncumulative_conflict > 0);
    return {first, second};
}

}  // namespace

int main() {
    for (const std::int32_t mode : {0, 1}) {
        for (const bool multi_flow : {false, true}) {
            const auto [short_first, short_second] = count_allocations(mode, multi_flow, 1000);
            const auto [long_first, long_second] = count_allocations(mode, multi_flow, 200000);
            std::printf("mode %d, multi_flow %d: %ld and %ld allocations for 1000 samples, "
                        "%ld and %ld for 200000\n",
                        mode, multi_flow, short_first, short_second, long_first, long_second);
            // No allocation depends on the number of samples...
            CHECK(short_first == long_first);
            // ...and a call whose buffers have grown allocates nothing.
            CHECK(long_second == 0);
        }
    }
    return failures == 0 ? 0 : 1;
}
