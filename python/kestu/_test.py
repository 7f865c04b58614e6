"""Running a project's cases: ``kestu test --json`` on a project folder."""

import json
import os
import subprocess

from ._locate import find_cli, find_runner
from .errors import KestuError, RunnerError


def test(project, filter=None, cases=None, jobs=None, runner=None, timeout=600):
    """Runs the cases of the project folder ``project`` (its ``tests/`` folder,
    or the folder ``cases``) through ``kestu test --json`` and the runner, and
    returns the document: ``ok``, ``passed``, ``failed`` and ``cases``, one
    dict per case with ``name``, ``file``, ``passed`` and ``differences``
    (each with ``at``, ``message`` and, where they exist, ``expected`` and
    ``actual``), and ``problem`` when the case file itself is wrong. Failing
    cases are results, not exceptions; a project that does not compile, or a
    folder without cases, raises KestuError with the diagnostic."""
    args = [find_cli(runner), "test", os.fspath(project), "--json"]
    if runner is not None or os.environ.get("KESTU_RUNNER"):
        args += ["--runner", find_runner(runner)]
    if filter is not None:
        args += ["--filter", str(filter)]
    if cases is not None:
        args += ["--cases", os.fspath(cases)]
    if jobs is not None:
        args += ["-j", str(int(jobs))]
    done = subprocess.run(args, capture_output=True, timeout=timeout)
    text = done.stdout.decode("utf-8", "replace").strip()
    try:
        doc = json.loads(text) if text.startswith("{") else None
    except ValueError:
        doc = None
    if isinstance(doc, dict) and isinstance(doc.get("cases"), list):
        return doc
    if isinstance(doc, dict) and doc.get("diagnostics"):
        d = doc["diagnostics"][0]
        location = None
        if d.get("line"):
            location = {"path": d.get("file"), "offset": None, "line": d.get("line"), "column": d.get("column")}
        err = KestuError(d.get("code"), d.get("phase", "compile"), location, message=d.get("message"), help=d.get("help"))
        err.diagnostics = doc["diagnostics"]
        raise err
    raise RunnerError("kestu test failed: " + done.stderr.decode("utf-8", "replace").strip()[:600])
