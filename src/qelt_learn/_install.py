"""What to install for an optional part of this package, in words that work both where the
package came from a wheel and in a checkout of its repository (it is not on a package index)."""

from __future__ import annotations

from importlib import metadata

PACKAGE = "qelt_cpp"


def install_hint(extra: str) -> str:
    """The command that installs what `extra` needs: its requirements as the installed package
    lists them (so with their minimum versions), and the extra itself from a checkout."""
    try:
        listed = metadata.requires(PACKAGE) or []
    except metadata.PackageNotFoundError:  # run from a source tree that was never installed
        listed = []
    marker = f'extra == "{extra}"'
    needed = [
        requirement.split(";")[0].strip()
        for requirement in listed
        if requirement.endswith(marker) and not requirement.startswith(PACKAGE)
    ]
    from_checkout = f"at the root of a checkout of {PACKAGE}, pip install '.[{extra}]'"
    if not needed:
        return from_checkout
    return f"pip install {' '.join(repr(r) for r in needed)} (or, {from_checkout})"
