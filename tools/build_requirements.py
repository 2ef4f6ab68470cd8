"""Prints the package's build requirements, one a line: those pyproject.toml declares or, with
--backend, those the build backend asks for on this machine (CMake or Ninja when missing). Together
they are what pip would install into an isolated build environment."""

import sys
import tomllib

if sys.argv[1:] == ["--backend"]:
    from scikit_build_core.build import get_requires_for_build_wheel

    requirements = get_requires_for_build_wheel()
else:
    with open("pyproject.toml", "rb") as pyproject:
        requirements = tomllib.load(pyproject)["build-system"]["requires"]
for requirement in requirements:
    print(requirement)
