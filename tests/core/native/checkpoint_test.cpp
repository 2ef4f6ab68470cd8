// What a damaged checkpoint makes the reader allocate, counted in bytes. A
// checkpoint of a small classifier mid-stream (flows kept, a model in
// penalty) has every bit of its payload flipped in turn, each time sealed
// again with a checksum that fits, so that the reader's own checks meet the
// damage: whether it refuses or reads, it allocates nothing larger than the
// payload. Flipped without a new checksum, or cut short, it is refused before
// anything but the error is allocated. A sound one reads back into a
// classifier that carries on bit for bit as the original does.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "checkpoint/classifier_bytes.hpp"
#include "checkpoint/classifier_payload.hpp"
#include "checkpoint/sealed.hpp"
#include "ensemble/classifier.hpp"

namespace {
bool counting = false;
std::size_t largest = 0;
std::size_t total = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (counting) {
        largest = size > largest ? size : largest;
        total += size;
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

constexpr std::size_t kHeader = 28;
constexpr std::size_t kChecksum = 8;
constexpr std::size_t kModels = 4;

struct Stream {
    std::vector<std::vector<float>> predictions;
    std::vector<std::int64_t> flows;
    std::vector<std::uint8_t> labels;
};

// Models that drift together, the first contradicting the others firmly on
// every third sample, over seven interleaved flows.
Stream make_stream(std::size_t samples, std::size_t offset) {
    Stream stream;
    for (std::size_t m = 0; m < kModels; ++m) {
        std::vector<float> row(samples);
        for (std::size_t t = 0; t < samples; ++t) {
            float p = 0.5f + 0.4f * std::sin(static_cast<float>(t + offset) / 7.0f) + 0.01f * static_cast<float>(m);
            if (m == 0 && (t + offset) % 3 == 2) p = p > 0.5f ? 0.02f : 0.98f;
            row[t] = p;
        }
        stream.predictions.push_back(std::move(row));
    }
    for (std::size_t t = 0; t < samples; ++t) {
        stream.flows.push_back(static_cast<std::int64_t>(((t + offset) * 7919) % 7) - 3);
        stream.labels.push_back(static_cast<std::uint8_t>((t + offset) % 3 == 0));
    }
    return stream;
}

struct Ensemble {
    std::vector<std::unique_ptr<qelt::BSL_SM>> owned;
    std::vector<qelt::BSL_SM*> models;  // in registration order
    std::unique_ptr<qelt::QELT> classifier;
};

void feed(Ensemble& ensemble, const Stream& stream, std::vector<float>& out) {
    for (std::size_t m = 0; m < kModels; ++m) {
        ensemble.models[m]->prediction_cache = {stream.predictions[m].data(), stream.predictions[m].size()};
    }
    ensemble.classifier->id_list = {stream.flows.data(), stream.flows.size()};
    ensemble.classifier->true_labels = {stream.labels.data(), stream.labels.size()};
    out.assign(stream.flows.size(), -1.0f);
    ensemble.classifier->predict_proba(out);
}

Ensemble midstream(const Stream& first) {
    Ensemble ensemble;
    ensemble.classifier = std::make_unique<qelt::QELT>(qelt::steps::Settings{.conflict_threshold = 0.1f, .base_rate_choice = 1});
    for (std::size_t m = 0; m < kModels; ++m) {
        auto& model = ensemble.owned.emplace_back(std::make_unique<qelt::BSL_SM>());
        model->name = std::string("model ") + static_cast<char>('a' + m);
        model->trust_from_mcc(0.9f - 0.1f * static_cast<float>(m));
        model->set_bonuses(0.05f, 0.1f);
        ensemble.classifier->add_model(*model);
        ensemble.models.push_back(model.get());
    }
    ensemble.classifier->multi_flow = true;
    ensemble.classifier->keep_flow_states = true;
    ensemble.classifier->compare_to_true_labels = true;
    std::vector<float> out;
    feed(ensemble, first, out);
    return ensemble;
}

// The classifier and models that a checkpoint reads back into.
Ensemble restored(qelt::checkpoint::DecodedClassifier decoded) {
    Ensemble ensemble;
    ensemble.classifier = std::make_unique<qelt::QELT>();
    for (auto& model : decoded.models) ensemble.owned.push_back(std::move(model.record));
    ensemble.models = decoded.snapshot.models;
    ensemble.classifier->restore(std::move(decoded.snapshot));
    return ensemble;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
    }
    return true;
}

std::span<const unsigned char> bytes_of(const std::string& data) {
    return {reinterpret_cast<const unsigned char*>(data.data()), data.size()};
}

// Reads `data` while counting what is allocated; whether it was refused.
bool refused_counting(const std::string& data) {
    largest = total = 0;
    counting = true;
    bool refused = false;
    try {
        const qelt::checkpoint::DecodedClassifier decoded = qelt::checkpoint::classifier_from_bytes(bytes_of(data));
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    counting = false;
    return refused;
}

}  // namespace

int main() {
    const Stream first = make_stream(24, 0);
    const Stream next = make_stream(40, 24);
    Ensemble original = midstream(first);
    bool in_penalty = false;
    for (const qelt::BSL_SM* model : original.models) in_penalty |= !model->has_clean_penalty_state();
    CHECK(in_penalty && original.classifier->flow_states.size() > 3);

    const std::string data = qelt::checkpoint::classifier_bytes(original.classifier->snapshot());
    const std::size_t payload = data.size() - kHeader - kChecksum;
    const std::string payload_bytes = data.substr(kHeader, payload);

    // A sound checkpoint carries on as the original does.
    Ensemble copy = restored(qelt::checkpoint::classifier_from_bytes(bytes_of(data)));
    std::vector<float> expected, got;
    feed(original, next, expected);
    feed(copy, next, got);
    CHECK(same_bits(expected, got));

    // Every bit of the payload flipped, sealed again.
    std::size_t most = 0, most_total = 0, read = 0;
    for (std::size_t bit = 0; bit < 8 * payload; ++bit) {
        std::string damaged = payload_bytes;
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
        const std::string sealed = qelt::checkpoint::seal(
            {qelt::checkpoint::kClassifierKind, qelt::ClassifierSnapshot::kSavedFormat,
             qelt::checkpoint::Layout::self_contained},
            damaged);
        read += !refused_counting(sealed);
        most = largest > most ? largest : most;
        most_total = total > most_total ? total : most_total;
    }
    std::printf("%zu payload bits flipped and sealed again: %zu read as another sound classifier, the rest "
                "refused; the largest allocation %zu bytes, the most in one read %zu bytes, of a %zu-byte "
                "payload\n",
                8 * payload, read, most, most_total, payload);
    CHECK(most <= payload);

    // Flipped and not sealed again, or cut short: refused before anything but the error.
    std::size_t refused = 0, error_bytes = 0;
    for (std::size_t bit = 0; bit < 8 * data.size(); ++bit) {
        std::string damaged = data;
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
        refused += refused_counting(damaged);
        error_bytes = total > error_bytes ? total : error_bytes;
    }
    for (std::size_t length = 0; length < data.size(); ++length) {
        refused += refused_counting(data.substr(0, length));
        error_bytes = total > error_bytes ? total : error_bytes;
    }
    std::printf("%zu of %zu flipped or cut checkpoints refused, allocating at most %zu bytes (the error)\n", refused,
                9 * data.size(), error_bytes);
    CHECK(refused == 9 * data.size());
    CHECK(error_bytes < 1024);  // the error and the few strings its message is made of
    return failures == 0 ? 0 : 1;
}
