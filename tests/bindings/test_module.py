import pydoc
import subprocess
import sys
import textwrap

import pytest

import qelt_cpp
from conftest import rendered_signature


def test_module_attributes_in_registration_order():
    own = [name for name in vars(qelt_cpp) if not name.startswith("_")]  # public names
    assert own[-4:] == ["average_fusion", "modify_trust", "uncertainty_product", "Opinion"]


CLASSES = [qelt_cpp.QELT_cpp, qelt_cpp.BSL_SM_cpp, qelt_cpp.Opinion]
FUNCTIONS = [qelt_cpp.average_fusion, qelt_cpp.modify_trust, qelt_cpp.uncertainty_product]


def described(member):
    """The text that describes a member, without the signatures that open a bound callable's docstring."""
    if hasattr(member, "__nb_signature__"):  # one text per overload, each must have one
        texts = [doc for _, doc, _ in member.__nb_signature__]
        return "" if not all(texts) else "\n".join(texts)
    return getattr(member, "__doc__", None) or ""


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_member_has_a_docstring(cls):
    assert described(cls).strip()
    undocumented = [
        name
        for name, member in vars(cls).items()
        if name not in ("__doc__", "__module__") and not described(member).strip()
    ]
    assert undocumented == []


def test_module_and_functions_have_docstrings():
    assert qelt_cpp.__doc__ and "BSL_SM_cpp" in qelt_cpp.__doc__
    for function in FUNCTIONS:
        assert described(function).strip(), function.__name__


def test_help_names_the_python_types():
    text = pydoc.render_doc(qelt_cpp, renderer=pydoc.plaintext)
    assert "slmodels_dict" in text and "dict[str, BSL_SM_cpp]" in text
    assert "qelt::" not in text and "std::" not in text  # no C++ type leaks into help


def test_classes_are_plain_and_subclassable():
    cls = qelt_cpp.Opinion
    assert (cls.__module__, cls.__qualname__) == ("qelt_cpp", "Opinion")

    class Sub(cls):
        pass

    fused = qelt_cpp.average_fusion([Sub(0.6, 0.2, 0.2)])
    assert type(fused) is cls


def test_rendered_signatures():
    opinion = "qelt_cpp.Opinion"
    sequence = f"collections.abc.Sequence[{opinion}]"
    expected = {
        qelt_cpp.average_fusion: f"average_fusion(all_opinions: {sequence}) -> {opinion}",
        qelt_cpp.modify_trust: f"modify_trust(trust: {opinion}, offset: float, out: {opinion}) -> None",
        qelt_cpp.uncertainty_product: (
            f"uncertainty_product(all_opinions: {sequence}, exception_index: int) -> float"
        ),
        qelt_cpp.Opinion.__init__: (
            "__init__(self) -> None\n"
            "__init__(self, b: float, d: float, u: float, a: float = 0) -> None"
        ),
        qelt_cpp.Opinion.set_parameters: (
            "set_parameters(self, b: float, d: float, u: float, a: float = 0) -> None"
        ),
        qelt_cpp.Opinion.calculate_conflict: f"calculate_conflict(self, reference: {opinion}) -> float",
        qelt_cpp.Opinion.trust_discounting: (
            f"trust_discounting(self, trust: {opinion}, out: {opinion}) -> None"
        ),
        qelt_cpp.Opinion.projected_probability: "projected_probability(self) -> float",
        qelt_cpp.Opinion.print_opinion: "print_opinion(self) -> None",
        qelt_cpp.Opinion.validate_opinions: "validate_opinions(self) -> None",
        qelt_cpp.Opinion.__str__: "__str__(self) -> str",
    }
    for function, signature in expected.items():
        assert rendered_signature(function) == signature


def test_import_into_a_subinterpreter_fails():
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import qelt_cpp")
        except Exception as error:
            print("refused:", error)
        else:
            print("imported")
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "does not support loading in subinterpreters" in result.stdout
