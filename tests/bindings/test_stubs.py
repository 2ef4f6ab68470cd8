"""The installed type stubs: where type checkers find them, and that they tell the truth."""

from pathlib import Path

import qelt_cpp
from conftest import no_native_code
from typecheck import assert_rejected_line_by_line, assert_type_checks_and_runs

# Type-checks cleanly and runs without error: what mypy is told holds at run time.
FAITHFUL = """
from typing import assert_type

import numpy as np
from numpy.typing import NDArray

import qelt_cpp as q

classifier = q.QELT_cpp(max_penalty=0.4)
model = q.BSL_SM_cpp()

# The array properties read None until an array is assigned.
assert_type(classifier.id_list, NDArray[np.int64] | None)
assert_type(classifier.true_labels, NDArray[np.bool_] | None)
assert_type(model.prediction_cache, NDArray[np.float32] | None)
assert classifier.id_list is None and classifier.true_labels is None
assert model.prediction_cache is None

cache = np.array([0.9, 0.2, 0.6], dtype=np.float32)
model.prediction_cache = cache
assert model.prediction_cache is cache
model.name = "m"
model.trust_from_mcc(0.8)
assert_type(model.trust, q.Opinion)
assert_type(model.pcumulative_conflict, int)
classifier.add_model(model)
assert_type(classifier.slmodels_dict, dict[str, q.BSL_SM_cpp])

classifier.enable_debugging = True
out = np.empty(3, dtype=np.float32)
assert_type(classifier.predict_proba(out), None)
assert_type(classifier.slm_weights, list[list[float]])
assert len(classifier.slm_weights[0]) == 3
classifier.slm_weights = ((0.5,),)  # any sequence of sequences is accepted
"""

# Every marked line is a misuse that mypy must reject, with the error code given.
MISUSED = """
import numpy as np

import qelt_cpp as q

q.QELT_cpp(base_rate_choice=1.0)  # call-overload
classifier = q.QELT_cpp()
model = q.BSL_SM_cpp()
model.trust_from_mcc(0.5, 2.0)  # arg-type
classifier.predict_proba([0.1, 0.2])  # arg-type
classifier.multi_flow = 1  # assignment
classifier.trust_restore_speed = 0.3  # attr-defined
model.pcumulative_conflict = 2  # misc
q.average_fusion(q.Opinion())  # arg-type
"""


@no_native_code  # the sanitizer build has no stubs
def test_stub_only_package_is_installed_beside_the_module():
    stub = Path(qelt_cpp.__file__).parent / "qelt_cpp-stubs" / "__init__.pyi"
    text = stub.read_text()
    for declaration in ("class QELT_cpp:", "class BSL_SM_cpp:", "class Opinion:"):
        assert declaration in text
    # The stubs come as a separate package: the module itself gains nothing.
    assert not hasattr(qelt_cpp, "__all__") and not hasattr(qelt_cpp, "py")


@no_native_code  # mypy only
def test_faithful_use_type_checks_and_runs(tmp_path):
    assert_type_checks_and_runs(tmp_path, FAITHFUL)


@no_native_code  # mypy only
def test_misuse_is_rejected_line_by_line(tmp_path):
    assert_rejected_line_by_line(tmp_path, MISUSED)
