"""Exceptions of the Kestu broker library and the explanations of codes."""

import os
import re
import shutil
import subprocess
import threading


class KestuError(Exception):
    """The runner (or the checker) answered with an error.

    ``code`` and ``phase`` are the response's own; ``location`` is a dict with
    ``path``, ``offset``, ``line`` and ``column`` for compile errors, else
    None. ``explanation`` is the first paragraph of the code's entry in the
    error catalogue (None when the catalogue has no entry for it),
    ``message`` and ``help`` the checker's words where the error came from a
    check, ``tool_error`` the exception of the tool callable when the error
    is the tool's failure, and ``response`` the runner's response line.
    """

    def __init__(self, code, phase, location=None, message=None, help=None, response=None, tool_error=None):
        self.code = code
        self.phase = phase
        self.location = location
        self.message = message
        self.help = help
        self.response = response
        self.tool_error = tool_error
        self.explanation = short_explanation(code)
        super().__init__(self._text())

    def _text(self):
        where = ""
        loc = self.location
        if loc and loc.get("line"):
            where = " at %s:%s:%s" % (loc.get("path") or "?", loc["line"], loc.get("column", "?"))
        text = "%s (phase %s)%s" % (self.code, self.phase, where)
        if self.message:
            text += ": " + self.message
        if self.help:
            text += " (help: %s)" % self.help
        if self.tool_error is not None:
            text += "; the tool failed: %s: %s" % (type(self.tool_error).__name__, self.tool_error)
        if self.explanation:
            text += "\n" + self.explanation
        return text


class RunnerError(Exception):
    """The runner could not be started, died, hung or answered nonsense."""

    def __init__(self, message, stderr="", exit_status=None, signal=None):
        self.stderr = stderr
        self.exit_status = exit_status
        self.signal = signal
        if stderr:
            message += "; its standard error ends with: " + stderr[-600:].strip()
        super().__init__(message)


class RunnerNotFound(RunnerError):
    """No ``kestu-runner`` (or ``kestu``) binary was found."""


class RunnerCrashed(RunnerError):
    """The runner exited, or was killed, without writing its response line."""


class RunnerTimeout(RunnerError):
    """The runner did not answer within the broker's timeout and was killed."""


class ProtocolError(RunnerError):
    """The runner wrote something that is not one well-formed response line,
    or a tool-call frame that is not well formed."""


class ToolError(Exception):
    """Raise from a tool callable to fail the call with a chosen host code
    (for example ``ToolError("AGENT_TIMEOUT")``); the run then ends with that
    code. Any other exception fails the call with ``MCP_RESULT``."""

    def __init__(self, code, message=None):
        from ._wire import HOST_ERROR_CODES

        if code not in HOST_ERROR_CODES:
            raise ValueError("%r is not a tool failure code; use one of %s" % (code, ", ".join(HOST_ERROR_CODES)))
        self.code = code
        super().__init__(message or code)


# --- the error catalogue -----------------------------------------------------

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
    from ._locate import find_cli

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
