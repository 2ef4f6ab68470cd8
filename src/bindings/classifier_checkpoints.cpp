// QELT_cpp's checkpoints that run no code to load: to_bytes and from_bytes
// (checkpoint/classifier_bytes.hpp, everything in one checked byte string),
// and save and load, which keep them in files written atomically.
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "checked_states.hpp"
#include "checkpoint/classifier_bytes.hpp"
#include "checkpoint_files.hpp"
#include "locked_fields.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

namespace {

constexpr const char* kCheckpoint = "QELT_cpp checkpoint";

nb::bytes to_bytes(BoundClassifier& self) {
    // The cast picks the QELT part of the object, so the encoder works from the classifier itself
    // and not from the Python array owners that BoundClassifier adds to it.
    const std::string bytes = checkpoint::classifier_bytes(static_cast<QELT&>(self));
    // The size is given explicitly because a checkpoint may contain zero bytes; taken as a C
    // string it would end at the first one.
    return nb::bytes(bytes.data(), bytes.size());
}

// A new Python object of a bound class, built in place by `build`.
template <class Record, class Build>
nb::object new_object(Build&& build) {
    // Allocates the Python object with room for a Record but runs no constructor; the placement
    // new below does that. Marking the instance ready tells nanobind that the record is alive and
    // has to be destroyed with the object. `build` comes after that, so if it throws, a fully
    // constructed record is released along with `object`.
    nb::object object = nb::inst_alloc(nb::type<Record>());
    Record* record = nb::inst_ptr<Record>(object);
    new (record) Record();
    nb::inst_mark_ready(object);
    build(*record);
    return object;
}

// Takes the decoded checkpoint by value because it moves the parts out. The snapshot's model
// pointers still refer to the decoded records at first, so each is translated through `built` to
// the model inside the new Python object before the classifier is restored from it.
nb::object classifier_from(checkpoint::DecodedClassifier decoded) {
    // Everything is read and checked: only now is anything built, the models first.
    std::unordered_map<const BSL_SM*, BSL_SM*> built;
    nb::list models;  // alive until the classifier holds them
    for (checkpoint::DecodedModel& model : decoded.models) {
        models.append(new_object<BoundModel>([&](BoundModel& bound) {
            // Moves the contents out of the decoded record but leaves the record itself where it
            // is, so its address still serves as the key for `built` two lines below.
            static_cast<BSL_SM&>(bound) = std::move(*model.record);
            if (model.cache) bound.attach_prediction_cache(owned_array<float>(std::move(*model.cache)));
            built.emplace(model.record.get(), &bound);
        }));
    }
    ClassifierSnapshot& snapshot = decoded.snapshot;
    // A model that occurs several times, say once in `models` and under two names, ends up as the
    // same new object in all three places. `at` throws for a pointer that is not among the decoded
    // models, where `operator[]` would quietly insert a null.
    for (BSL_SM*& model : snapshot.models) model = built.at(model);
    // Only the mapped pointers change; the names stay as they were decoded.
    for (auto& entry : snapshot.names) entry.second = built.at(entry.second);
    return new_object<BoundClassifier>([&](BoundClassifier& classifier) {
        if (decoded.id_list) {
            // The owner is filled first, since the snapshot gets only a view into the array's
            // memory. Without a saved id_list both the owner and the view are left alone.
            classifier.id_list_owner = owned_array<std::int64_t>(std::move(*decoded.id_list));
            snapshot.id_list = read_view<std::int64_t>(classifier.id_list_owner);
        }
        if (decoded.true_labels) {
            classifier.true_labels_owner = owned_array<bool>(std::move(*decoded.true_labels));
            // The array has bool elements for Python, while the snapshot reads the same memory as
            // uint8_t.
            snapshot.true_labels = read_view<std::uint8_t>(classifier.true_labels_owner);
        }
        // Comes last because it gives the snapshot away: model pointers and views must be final by
        // now.
        classifier.restore(std::move(snapshot));
    });
}

// A new classifier, typed as one for the stubs.
using NewClassifier = nb::typed<nb::object, BoundClassifier>;

// `data` is only borrowed, and the span reads it in place. Decoding runs inside refusing() while
// the argument of classifier_from is being evaluated, so if it throws, no model or classifier has
// been created yet.
NewClassifier from_bytes(std::string_view data) {
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return nb::borrow<NewClassifier>(
        classifier_from(refusing(kCheckpoint, [&] { return checkpoint::classifier_from_bytes(bytes); })));
}

}  // namespace

// save and load go through the same to_bytes and from_bytes as the in-memory calls, so a file
// holds just what to_bytes returns and is checked in the same way when read.
void bind_classifier_checkpoints(nb::class_<BoundClassifier>& classifier) {
    classifier
        .def("to_bytes", &to_bytes,
             "A checkpoint of the classifier as one byte string that holds everything and runs no "
             "code to load: what pickling saves (the settings, flags, previous probability and "
             "flow id, the models with their trust, penalty state and counters, the name map, "
             "the diagnostics, the kept flow states) and the values of every array (each "
             "model's prediction_cache, id_list, true_labels). A header (magic, kind, format "
             "version, length) and an XXH64 checksum over it all; QELT_cpp.from_bytes reads it "
             "back.")
        .def_static(
            "from_bytes", [](nb::bytes data) { return from_bytes(std::string_view(data.c_str(), data.size())); },
            "data"_a,
            "A classifier, with new models and arrays, rebuilt from a checkpoint that to_bytes "
            "made; it carries on as the saved one would, bit for bit. Reach the models through "
            "slmodels_dict or registered_models. Raises ValueError, naming what is wrong, for "
            "bytes that are damaged (any change is caught by the checksum), truncated, of another "
            "kind or format version, or that do not make a sound classifier; every length is "
            "checked against the bytes that remain before anything is allocated for it, and "
            "nothing is built.")
        .def(
            "save",
            [](BoundClassifier& self, const std::filesystem::path& path) {
                // Kept in a local because the string_view handed to write_atomically points into
                // this object.
                const nb::bytes bytes = to_bytes(self);
                write_atomically(path, std::string_view(bytes.c_str(), bytes.size()));
            },
            "path"_a,
            "Writes to_bytes() to the file at path, atomically: into a new file in the same "
            "directory, flushed to the disk, then renamed over path (and the directory flushed), "
            "so that a crash at any moment leaves the previous checkpoint or this one, whole. A "
            "crash may leave the new file, .NAME.tmp-PID-N, beside path: this and every later "
            "save or load of path first removes those whose writer is gone (never one that a "
            "live process is writing). Raises OSError naming the step that failed: before the "
            "rename path is left as it was, after it (closing the new file, flushing the "
            "directory) path holds this checkpoint, whole.")
        .def_static(
            "load",
            [](const std::filesystem::path& path) { return from_bytes(read_whole(path)); },
            "path"_a, "The classifier that save() wrote to path, as from_bytes reads it. Raises OSError or ValueError.")
        .def_prop_ro(
            "registered_models",
            [](BoundClassifier& self) {
                nb::list models;
                // The lambda returns the list of models by value, so the loop walks a copy taken
                // inside locked(), and the Python list is built from that copy.
                for (BSL_SM* model : locked(self, [&] { return self.models; })) {
                    // nb::find returns the Python object that already exists for this address
                    // instead of wrapping the model anew. The downcast relies on every registered
                    // model being the base of a BoundModel.
                    models.append(nb::find(static_cast<BoundModel*>(model)));
                }
                return models;
            },
            "list[BSL_SM_cpp], read-only: the registered models in the order of their registration "
            "(the order in which calls fuse them), the very objects; a new list on every read.");
}

}  // namespace qelt::bindings
