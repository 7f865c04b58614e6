"""Finding the ``kestu-runner`` and ``kestu`` binaries."""

import os
import shutil

from .errors import RunnerNotFound

_HERE = os.path.dirname(os.path.abspath(__file__))


def _executable(path):
    return path if path and os.path.isfile(path) and os.access(path, os.X_OK) else None


def _candidates(name):
    # Beside the package (a wheel or an install that put the binaries there),
    # then a repository build when used from the source tree.
    yield os.path.join(_HERE, "bin", name)
    yield os.path.join(_HERE, "..", "..", "build", "bin", name)


def find_runner(explicit=None):
    """``explicit``, else $KESTU_RUNNER, else beside the package, else PATH."""
    if explicit:
        found = _executable(explicit) or shutil.which(explicit)
        if not found:
            raise RunnerNotFound("kestu-runner not found at %s" % explicit)
        return os.path.abspath(found)
    env = os.environ.get("KESTU_RUNNER")
    if env:
        if not _executable(env):
            raise RunnerNotFound("KESTU_RUNNER=%s is not an executable file" % env)
        return os.path.abspath(env)
    for path in _candidates("kestu-runner"):
        if _executable(path):
            return os.path.abspath(path)
    found = shutil.which("kestu-runner")
    if found:
        return os.path.abspath(found)
    raise RunnerNotFound("kestu-runner not found: put it on PATH or set KESTU_RUNNER to its path")


def find_cli(runner=None, required=True):
    """The ``kestu`` command line: $KESTU_CLI, else beside the runner, else
    beside the package, else PATH."""
    env = os.environ.get("KESTU_CLI")
    if env and _executable(env):
        return os.path.abspath(env)
    try:
        runner_path = find_runner(runner)
    except RunnerNotFound:
        runner_path = None
    if runner_path:
        beside = _executable(os.path.join(os.path.dirname(runner_path), "kestu"))
        if beside:
            return beside
    for path in _candidates("kestu"):
        if _executable(path):
            return os.path.abspath(path)
    found = shutil.which("kestu")
    if found:
        return os.path.abspath(found)
    if required:
        raise RunnerNotFound("the kestu command line was not found: put it on PATH or set KESTU_CLI to its path")
    return None
