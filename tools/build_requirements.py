"""Prints requirements of the package, one a line:
  (no argument)     the build requirements that pyproject.toml declares;
  --backend         those the build backend asks for on this machine (CMake or Ninja when missing);
  --extras EXTRAS   the run-time dependencies of '.[EXTRAS]' (a comma-separated list), the extras
                    that name the package itself followed through.
The first two are what pip would install into an isolated build environment."""

import re
import sys
import tomllib


def extras_dependencies(project: dict, extras: list[str]) -> list[str]:
    optional = project.get("optional-dependencies", {})
    own = re.compile(rf"^{re.escape(project['name'])}\[([^\]]*)\]$", re.IGNORECASE)
    found = list(project.get("dependencies", []))
    seen: set[str] = set()
    pending = [extra for extra in extras if extra]
    while pending:
        extra = pending.pop()
        if extra in seen:
            continue
        if extra not in optional:
            sys.exit(f"build_requirements.py: pyproject.toml has no extra '{extra}'")
        seen.add(extra)
        for requirement in optional[extra]:
            nested = own.match(requirement.replace(" ", ""))
            if nested:
                pending.extend(nested.group(1).split(","))
            elif requirement not in found:
                found.append(requirement)
    return found


with open("pyproject.toml", "rb") as pyproject:
    declared = tomllib.load(pyproject)
if sys.argv[1:] == ["--backend"]:
    from scikit_build_core.build import get_requires_for_build_wheel

    requirements = get_requires_for_build_wheel()
elif len(sys.argv) == 3 and sys.argv[1] == "--extras":
    requirements = extras_dependencies(declared["project"], sys.argv[2].split(","))
else:
    requirements = declared["build-system"]["requires"]
for requirement in requirements:
    print(requirement)
