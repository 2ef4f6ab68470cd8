"""QELTVotingClassifier among scikit-learn's tools: its API checks, pipelines, search, cloning."""

import ast
import inspect
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
from learn_models import tabular_data, three_estimators
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.naive_bayes import GaussianNB
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import qelt_learn
from qelt_learn import QELTVotingClassifier

ORDER_DEPENDENT = (
    "in 'prior' mode each sample's base rate and reference are the fused probability of the "
    "sample before it, so results change with the order and the company of the samples"
)


SPLIT_BY_SAMPLE = (
    "fit scores the estimators on a share of the samples that it draws: a sample repeated may "
    "land on both sides of that split, where a sample weighted stays on one"
)


def expected_failures(estimator):
    weights = {"check_sample_weight_equivalence_on_dense_data": SPLIT_BY_SAMPLE}
    if estimator.base_rate_choice != "prior":
        return weights
    return {
        **weights,
        "check_methods_sample_order_invariance": ORDER_DEPENDENT,
        "check_methods_subset_invariance": ORDER_DEPENDENT,
    }


@parametrize_with_checks(
    [
        QELTVotingClassifier(three_estimators(), random_state=0),
        QELTVotingClassifier(three_estimators(), base_rate_choice="prior", random_state=0),
    ],
    expected_failed_checks=expected_failures,
)
def test_scikit_learn_api_checks(estimator, check):
    check(estimator)


def test_the_words_say_which_checks_fail_and_where_trust_comes_from():
    testing = (Path(__file__).resolve().parents[2] / "docs" / "testing.md").read_text()
    stated = set(re.findall(r"`(check_\w+)`", testing))
    for mode in ("trust", "prior"):
        assert set(expected_failures(QELTVotingClassifier([], base_rate_choice=mode))) <= stated
    default = QELTVotingClassifier([]).trust_score
    named = {"log_loss": "log-loss skill", "brier": "Brier skill", "mcc": "Matthews correlation"}
    assert f"by default its {named[default]}" in " ".join(qelt_learn.__doc__.split())


def test_the_docstring_states_each_parameter_and_its_default_as_the_signature_has_it():
    section = QELTVotingClassifier.__doc__.split("Parameters\n    ----------\n")[1].split("\n    Attributes\n")[0]
    documented = re.findall(r"^    (\w+) : [^\n]*?(?:, default=([^\n]+))?$", section, re.M)
    stated = dict(documented)
    parameters = inspect.signature(QELTVotingClassifier).parameters
    assert stated.keys() == parameters.keys()
    for name, parameter in parameters.items():
        if parameter.default is inspect.Parameter.empty:
            assert stated[name] == "", name
        else:
            default = ast.literal_eval(stated[name])
            assert (type(default), default) == (type(parameter.default), parameter.default), name


def test_pipeline_cross_validation_and_search():
    X, y = tabular_data()
    pipeline = make_pipeline(
        StandardScaler(), QELTVotingClassifier(three_estimators(), random_state=0)
    )
    scores = cross_val_score(pipeline, X, y, cv=3)
    assert scores.shape == (3,) and np.all(scores > 0.6)

    search = GridSearchCV(
        pipeline,
        {
            "qeltvotingclassifier__base_rate_choice": ["prior", "trust"],
            "qeltvotingclassifier__conflict_threshold": [0.1, 0.3],
        },
        cv=3,
    ).fit(X, y)
    best = search.best_estimator_[-1]
    assert best.base_rate_choice == search.best_params_["qeltvotingclassifier__base_rate_choice"]
    assert search.predict_proba(X).shape == (len(X), 2)


def test_clone_and_params_round_trip():
    ensemble = QELTVotingClassifier(
        three_estimators(), base_rate_choice="prior", bonuses={"tree": (0.1, 0.2)}, b=2.0
    )
    params = ensemble.get_params(deep=False)
    assert set(params) == {
        "estimators", "prefit", "refit", "base_rate_choice", "conflict_threshold", "max_penalty",
        "b", "trust_restore_speed", "bonuses", "flow_idle_limit", "validation", "validation_fraction",
        "random_state", "n_jobs", "verbose", "trust_score", "base_rate_share", "score_share",
        "label_score_share", "label_half_life", "relative_conflict_threshold", "label_weights", "label_rate",
        "label_share", "label_buffer_size", "label_max_age",
    }
    copy = clone(ensemble)
    assert copy.get_params(deep=False)["bonuses"] == {"tree": (0.1, 0.2)}
    assert copy.set_params(max_penalty=0.9).max_penalty == 0.9 and ensemble.max_penalty == 0.5


def test_importing_without_scikit_learn_names_the_extra():
    code = "import sys; sys.modules['sklearn'] = None; import qelt_learn"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode != 0
    assert "ImportError: qelt_learn needs scikit-learn 1.6 or later" in result.stderr
    assert "pip install 'scikit-learn>=1.6' (or, at the root of a checkout of qelt_cpp, pip install '.[learn]')" in result.stderr


def test_nested_parameters_reach_the_estimators():
    ensemble = QELTVotingClassifier(three_estimators(), random_state=0)
    params = ensemble.get_params(deep=True)
    assert params["tree"] is ensemble.estimators[1][1]
    assert params["tree__max_depth"] == 3 and params["logistic__max_iter"] == 100

    ensemble.set_params(tree__max_depth=1, bayes=GaussianNB(var_smoothing=0.5))
    assert ensemble.estimators[1][1].max_depth == 1
    assert ensemble.estimators[2][1].var_smoothing == 0.5

    X, y = tabular_data()
    search = GridSearchCV(ensemble, {"tree__max_depth": [1, 4]}, cv=3).fit(X, y)
    depths = [est.get_params()["tree__max_depth"] for est in [search.best_estimator_]]
    assert depths == [search.best_params_["tree__max_depth"]]
    assert search.best_estimator_.named_estimators_["tree"].get_depth() <= depths[0]
    assert len(set(search.cv_results_["mean_test_score"])) == 2  # the depth made a difference
