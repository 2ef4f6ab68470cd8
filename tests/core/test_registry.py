import gc
import subprocess
import sys
import textwrap
import types
import weakref
from collections.abc import Mapping

import numpy as np
import pytest

from ensembles import Model, make_classifier, make_model, predict_proba
from qelt_cpp import BSL_SM_cpp, Opinion, QELT_cpp

INCOMPATIBLE = "incompatible function arguments"

DEFAULT_TEXT = (
    'QELT classifier: conflict_threshold=0.15, max_penalty=0.5, b=1, trust_restore_speed=0.5, '
    'base_rate_choice:"prior", nb_of_classifiers = 0'
)


def test_text_form():
    assert str(QELT_cpp()) == DEFAULT_TEXT
    assert str(QELT_cpp(0.15, 0.5, 1.0, 0.5, 0)) == DEFAULT_TEXT
    text = str(QELT_cpp(conflict_threshold=0.00001, max_penalty=1e6, trust_restore_speed=0.25, base_rate_choice=1))
    assert text == (
        'QELT classifier: conflict_threshold=1e-05, max_penalty=1e+06, b=1, trust_restore_speed=0.25, '
        'base_rate_choice:"trust", nb_of_classifiers = 0'
    )


def test_text_form_refuses_unknown_modes():
    classifier = QELT_cpp(base_rate_choice=2)
    with pytest.raises(RuntimeError, match=r'^Unrecognized operation mode "2"$'):
        str(classifier)
    classifier.base_rate_choice = -5
    with pytest.raises(RuntimeError, match=r'^Unrecognized operation mode "-5"$'):
        str(classifier)


def names(classifier):
    return sorted(classifier.slmodels_dict)


def test_add_and_remove_keep_registration_order():
    models = [make_model(n, [0.9, 0.1]) for n in ("m1", "m2", "m3")]
    classifier = make_classifier(models, enable_debugging=True)
    classifier.remove_model("m2")
    assert str(classifier).endswith("nb_of_classifiers = 2")
    assert names(classifier) == ["m1", "m3"]
    predict_proba(classifier, 2)
    assert len(classifier.slm_penalties) == 2
    assert classifier.slm_dist_to_avg[0] == [-x for x in classifier.slm_dist_to_avg[1]]


@pytest.mark.parametrize("same_object", [False, True])
def test_duplicate_names_are_refused(same_object):
    first = make_model("dup")
    classifier = make_classifier([first])
    second = first if same_object else make_model("dup")
    with pytest.raises(RuntimeError, match=r"^The model with name dup already exists!$"):
        classifier.add_model(second)
    assert str(classifier).endswith("nb_of_classifiers = 1")
    assert classifier.slmodels_dict["dup"] is first


def test_removing_an_unknown_name_fails():
    classifier = make_classifier([make_model("a")])
    classifier.remove_model("a")
    with pytest.raises(IndexError, match=r'^The model with name "a" doesn\'t exist!$'):
        classifier.remove_model("a")
    with pytest.raises(IndexError, match=r'"b"'):
        classifier.remove_model(name="b")


def test_a_renamed_model_keeps_its_key():
    model = make_model("old", [0.7])
    classifier = make_classifier([model, make_model("other", [0.2])])
    model.name = "new"
    with pytest.raises(IndexError):
        classifier.remove_model("new")
    classifier.remove_model("old")  # the key goes, the model stays registered
    assert names(classifier) == ["other"]
    assert str(classifier).endswith("nb_of_classifiers = 2")
    assert np.isfinite(predict_proba(classifier, 1)).all()


def test_clear_all_models():
    classifier = QELT_cpp()
    classifier.clear_all_models()
    assert classifier.slmodels_dict == {}
    classifier = make_classifier([make_model("a"), make_model("b")])
    classifier.clear_all_models()
    assert (str(classifier)[-1], classifier.slmodels_dict) == ("0", {})


def test_registration_is_by_reference():
    model = make_model("m", [0.9], (0.5, 0.3, 0.2))
    classifier = make_classifier([model, make_model("n", [0.9], (0.5, 0.3, 0.2))], conflict_threshold=10.0)
    first = predict_proba(classifier, 1)[0]
    model.prediction_cache[0] = 0.1  # the caller's array, read at the next run
    model.set_initial_trust_opinion(0.9, 0.05, 0.05)
    second = predict_proba(classifier, 1)[0]
    assert second != first
    assert classifier.slmodels_dict["m"] is model


def test_slmodels_dict_reads_a_new_dict_of_the_models_themselves():
    model = make_model("x")
    classifier = make_classifier([model])
    view = classifier.slmodels_dict
    assert view == {"x": model} and view["x"] is model
    view["y"] = make_model("y")
    assert names(classifier) == ["x"]


def test_slmodels_dict_assignment_replaces_only_the_name_map():
    registered, other = make_model("a", [0.6]), make_model("b", [0.4])
    classifier = make_classifier([registered])
    classifier.slmodels_dict = {"renamed": other}
    assert classifier.slmodels_dict == {"renamed": other}
    assert str(classifier).endswith("nb_of_classifiers = 1")
    assert predict_proba(classifier, 1)[0] == predict_proba(make_classifier([make_model("a", [0.6])]), 1)[0]
    classifier.remove_model("renamed")  # no model bears that name: the list stays
    assert str(classifier).endswith("nb_of_classifiers = 1")


@pytest.mark.parametrize("value", [{"a": None}, {1: BSL_SM_cpp()}, {"a": 3}, [("a", BSL_SM_cpp())], None])
def test_slmodels_dict_refuses_odd_values(value):
    model = make_model("keep")
    classifier = make_classifier([model])
    with pytest.raises(TypeError):
        classifier.slmodels_dict = value
    assert classifier.slmodels_dict == {"keep": model}


def test_registered_models_stay_alive():
    classifier = make_classifier([make_model("a", [0.25]), make_model("b", [0.75])], conflict_threshold=10.0)
    gc.collect()
    assert [m.name for m in classifier.slmodels_dict.values()] != []
    probabilities = predict_proba(classifier, 1)
    assert probabilities[0] == np.float32(0.25) * np.float32(0.25) + np.float32(0.75) * np.float32(0.25)


def test_references_are_released_with_the_entries():
    model = make_model("m")
    base = sys.getrefcount(model)
    classifier = QELT_cpp()
    releases = {
        "remove": lambda: classifier.remove_model("m"),
        "clear": lambda: classifier.clear_all_models(),
        "dict and list": lambda: (setattr(classifier, "slmodels_dict", {}), classifier.clear_all_models()),
    }
    for how, release in releases.items():
        classifier.add_model(model)
        assert sys.getrefcount(model) > base, how
        release()
        assert sys.getrefcount(model) == base, how
    del releases, release
    classifier.add_model(model)
    del classifier
    assert sys.getrefcount(model) == base


def test_a_cycle_through_a_model_is_collected():
    class Model(BSL_SM_cpp):
        pass

    model = Model()
    model.name = "sub"
    classifier = QELT_cpp()
    classifier.add_model(model)
    assert classifier.slmodels_dict["sub"] is model
    model.owner = classifier  # classifier -> model -> classifier
    gone = weakref.ref(model)
    del model, classifier
    gc.collect()
    assert gone() is None


RELEASES = {
    "remove_model": 'classifier.add_model(model); del model; classifier.remove_model("first")',
    "clear_all_models": "classifier.add_model(model); del model; classifier.clear_all_models()",
    "slmodels_dict": 'classifier.slmodels_dict = {"first": model}; del model; classifier.slmodels_dict = {}',
}


@pytest.mark.parametrize("release", RELEASES.values(), ids=RELEASES.keys())
def test_a_model_let_go_may_call_back_into_its_classifier(release):
    # The last reference to a model goes when the registry lets go of it; code run then (here
    # its __del__) may use the classifier. Run apart, so that a deadlock fails by timeout.
    code = textwrap.dedent(
        """
        from qelt_cpp import BSL_SM_cpp, QELT_cpp

        class Calling(BSL_SM_cpp):
            def __del__(self):
                classifier.add_model(later)

        classifier, later, model = QELT_cpp(), BSL_SM_cpp(), Calling()
        later.name, model.name = "later", "first"
        """
    ) + release + "\nassert list(classifier.slmodels_dict) == ['later'], classifier.slmodels_dict\n"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr


# --- Renamed models ----------------------------------------------------------------------------


def test_renaming_onto_another_registered_name():
    a, b = make_model("a", [0.25], (1.0, 0.0, 0.0)), make_model("b", [0.75], (1.0, 0.0, 0.0))
    base = sys.getrefcount(a), sys.getrefcount(b)
    classifier = make_classifier([a, b], conflict_threshold=10.0)
    a.name = "b"
    classifier.remove_model("b")  # drops the key of b, and the first model now named b: a
    assert classifier.slmodels_dict == {"a": a} and str(classifier).endswith("nb_of_classifiers = 1")
    assert predict_proba(classifier, 1)[0] == np.float32(0.75)  # only b is left to predict
    classifier.remove_model("a")  # no model bears that name: the list keeps b
    assert classifier.slmodels_dict == {} and str(classifier).endswith("nb_of_classifiers = 1")
    assert (sys.getrefcount(a), sys.getrefcount(b)) == (base[0], base[1] + 1)
    classifier.add_model(a)  # now under its new name b, beside the other b in the list
    assert classifier.slmodels_dict == {"b": a} and str(classifier).endswith("nb_of_classifiers = 2")
    with pytest.raises(RuntimeError, match="^The model with name b already exists!$"):
        classifier.add_model(b)
    classifier.clear_all_models()
    assert (sys.getrefcount(a), sys.getrefcount(b)) == base


@pytest.mark.parametrize("name", ["a\0b", "\0", "x\0\0y\0"])
def test_messages_quote_names_with_nul_characters_whole(name):
    classifier = make_classifier([make_model(name, [0.5])])
    with pytest.raises(RuntimeError) as raised:
        classifier.add_model(make_model(name))
    assert str(raised.value) == f"The model with name {name} already exists!"
    with pytest.raises(IndexError) as raised:
        classifier.remove_model(name + "?")
    assert str(raised.value) == f'The model with name "{name}?" doesn\'t exist!'
    with pytest.raises(ValueError) as raised:
        predict_proba(classifier, 2)
    assert str(raised.value) == f'The prediction_cache of model "{name}" holds 1 elements, fewer than the 2 samples to predict'
    bare = BSL_SM_cpp()
    bare.name = name + name
    classifier.add_model(bare)
    labels = np.full(1, 7, dtype=np.uint8)
    with pytest.raises(ValueError) as raised:
        classifier.predict(labels)
    assert str(raised.value) == f'The prediction_cache of model "{name + name}" is not set'
    assert labels.tolist() == [7] and str(classifier).endswith("nb_of_classifiers = 2")


# --- Odd slmodels_dict assignments -------------------------------------------------------------


class Keys(Mapping):
    def __init__(self, items, fail=False):
        self.items_, self.fail = dict(items), fail

    def __getitem__(self, key):
        if self.fail:
            raise ZeroDivisionError("broken mapping")
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


class Name(str):
    pass


@pytest.mark.parametrize(
    ("build", "keys"),
    [
        pytest.param(lambda m: {"s": m["sub"]}, ["s"], id="subclass-instance"),
        pytest.param(lambda m: {Name("n"): m["plain"]}, ["n"], id="str-subclass-key"),
        pytest.param(lambda m: types.MappingProxyType({"p": m["plain"]}), ["p"], id="mapping-proxy"),
        pytest.param(lambda m: Keys({"k": m["sub"]}), ["k"], id="abc-mapping"),
        pytest.param(lambda m: {"1": m["plain"], "2": m["plain"]}, ["1", "2"], id="one-model-twice"),
        pytest.param(lambda m: {"": m["sub"], "é\0x": m["plain"]}, ["", "é\0x"], id="odd-names"),
        pytest.param(lambda m: {}, [], id="empty"),
        pytest.param(lambda m: {b"b": m["plain"]}, None, id="bytes-key"),
        pytest.param(lambda m: {("t",): m["plain"]}, None, id="tuple-key"),
        pytest.param(lambda m: {"c": BSL_SM_cpp}, None, id="class-value"),
        pytest.param(lambda m: {"o": Opinion()}, None, id="opinion-value"),
        pytest.param(lambda m: {"ok": m["plain"], "bad": "x"}, None, id="one-bad-value"),
        pytest.param(lambda m: Keys({"k": m["sub"]}, fail=True), None, id="raising-mapping"),
        pytest.param(lambda m: (x for x in ()), None, id="generator"),
    ],
)
def test_slmodels_dict_assignments(build, keys):
    registered = make_model("r", [0.5])
    classifier = make_classifier([registered])
    sub = Model()
    sub.name = "sub"
    candidates = {"sub": sub, "plain": make_model("plain")}
    bases = {name: sys.getrefcount(m) for name, m in candidates.items()}
    value = build(candidates)
    if keys is None:
        with pytest.raises(TypeError, match=INCOMPATIBLE):
            classifier.slmodels_dict = value
        assert classifier.slmodels_dict == {"r": registered}
        del value
    else:
        classifier.slmodels_dict = value
        assert sorted(classifier.slmodels_dict) == sorted(keys)
        assert all(type(k) is str for k in classifier.slmodels_dict)
        assert all(any(v is m for m in candidates.values()) for v in classifier.slmodels_dict.values())
        del value
        gc.collect()
        # The list entry still predicts; the map is only for lookups.
        assert str(classifier).endswith("nb_of_classifiers = 1")
        assert predict_proba(classifier, 1)[0] == predict_proba(make_classifier([make_model("r", [0.5])]), 1)[0]
        classifier.slmodels_dict = {}
    assert {name: sys.getrefcount(m) for name, m in candidates.items()} == bases
