"""The error catalogue: what a code means, from docs/errors.md (shipped with
the package or the repository's own), else from ``kestu explain``."""

import os
import re
import subprocess
import threading

from . import errors
from ._locate import find_cli

_lock = threading.Lock()
_catalogue = None


def _catalogue_text():
    here = os.path.dirname(os.path.abspath(__file__))
    # A copy made when the package was built, or the repository's own.
    for path in (os.path.join(here, "data", "errors.md"), os.path.join(here, "..", "..", "docs", "errors.md")):
        try:
            with open(path, encoding="utf-8") as f:
                return f.read()
        except OSError:
            continue
    return None


def _parse_catalogue(text):
    entries = {}
    code, lines, in_fence = None, [], False
    for line in text.splitlines():
        if line.startswith("```"):
            in_fence = not in_fence
        if not in_fence and line.startswith("## "):
            if code:
                entries[code] = "\n".join(lines).strip()
            code, lines = line[3:].strip(), []
        elif code:
            lines.append(line)
    if code:
        entries[code] = "\n".join(lines).strip()
    return entries


def explain(code):
    """The whole catalogue entry for ``code``, or None."""
    global _catalogue
    with _lock:
        if _catalogue is None:
            text = _catalogue_text()
            _catalogue = _parse_catalogue(text) if text else {}
        entry = _catalogue.get(code)
    if entry is not None:
        return entry
    return _explain_by_command(code)


def _explain_by_command(code):
    if not re.fullmatch("[A-Z][A-Z0-9_]*", code or ""):
        return None
    cli = find_cli(required=False)
    if not cli:
        return None
    try:
        done = subprocess.run([cli, "explain", code], capture_output=True, timeout=10, text=True)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if done.returncode != 0 or not done.stdout.strip():
        return None
    text = done.stdout.strip()
    if text.startswith("## "):
        text = text.split("\n", 1)[1] if "\n" in text else ""
    return text.strip() or None


def short_explanation(code):
    """The first paragraph of the catalogue entry for ``code``, or None."""
    entry = explain(code)
    if not entry:
        return None
    paragraph = entry.strip().split("\n\n", 1)[0]
    return " ".join(line.strip() for line in paragraph.splitlines())


errors.explanation_of = short_explanation
