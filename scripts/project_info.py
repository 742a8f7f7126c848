"""What the developer scripts need to know about the project and the Pythons
here, in one place (scripts/common.sh calls it):

    python scripts/project_info.py list KEY...    # entries of pyproject.toml's lists, one a line
    python scripts/project_info.py version        # norv's version, from python/norv/__init__.py
    python scripts/project_info.py python-minor   # "3.11" if this is a CPython >= 3.11 with
                                                  # venv and ensurepip, else nothing

KEY is dotted: build-system.requires, project.dependencies,
project.optional-dependencies.test, dependency-groups.docs, ...
Kept to syntax that any Python 3 parses, since python-minor runs under
every interpreter found.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def requirements(keys):
    import tomllib

    with open(ROOT / "pyproject.toml", "rb") as file:
        project = tomllib.load(file)
    for key in keys:
        value = project
        for part in key.split("."):
            value = value[part]
        yield from value


def version():
    text = (ROOT / "python" / "norv" / "__init__.py").read_text()
    return re.search(r'^__version__ = "(.+?)"', text, re.MULTILINE).group(1)


def python_minor():
    try:
        import ensurepip  # noqa: F401  (Debian ships venv without it unless python3-venv)
        import venv  # noqa: F401
    except ImportError:
        return ""
    v = sys.version_info
    return f"{v[0]}.{v[1]}" if v >= (3, 11) and sys.implementation.name == "cpython" else ""


def main(argv):
    command = argv[0] if argv else ""
    if command == "list" and len(argv) > 1:
        print(*requirements(argv[1:]), sep="\n")
    elif command == "version" and len(argv) == 1:
        print(version())
    elif command == "python-minor" and len(argv) == 1:
        print(python_minor())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
