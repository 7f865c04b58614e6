"""Exceptions of the Kestu broker library.

The package's bottom floor: the locator and everything above raise these,
and nothing here imports them back. A KestuError's explanation comes from
the error catalogue, which sits above the locator (it may ask the ``kestu``
command line); the catalogue installs its lookup here when it is imported,
which ``import kestu`` always does.
"""

from ._wire import HOST_ERROR_CODES


def _no_explanation(code):
    return None


# The lookup KestuError uses for ``explanation``; kestu._catalogue sets it.
explanation_of = _no_explanation


class KestuError(Exception):
    """The runner (or the checker) answered with an error.

    ``code`` and ``phase`` are the response's own; ``location`` is a dict with
    ``path``, ``offset``, ``line`` and ``column`` for compile errors, else
    None. ``explanation`` is the first paragraph of the code's entry in the
    error catalogue (None when the catalogue has no entry for it),
    ``message`` and ``help`` the checker's words where the error came from a
    check, ``tool_error`` the exception of the tool callable when the error
    is the tool's failure, and ``response`` the runner's response line.

    A runtime failure is worked out as ``kestu run`` does (by evaluating the
    request again in process, only after the failure): ``headline`` says
    what went wrong in English, from the code and the figures;
    ``runtime_message`` is the runtime's own message, exactly as it wrote it
    (most are Russian), for those who match on it; ``derive`` is the derive
    being computed (``derive_location`` its place) and ``location`` the place of the operation that failed
    (else of the derive); ``operation``, ``figures`` (a list of texts),
    ``notes``, ``cause`` and ``help`` as ``kestu run`` prints them. They are
    None (``figures`` and ``notes`` empty) where nothing was found.
    """

    def __init__(self, code, phase, location=None, message=None, help=None, response=None, tool_error=None, report=None):
        report = report or {}
        self.code = code
        self.phase = phase
        self.location = location
        self.headline = report.get("headline") or None
        self.message = message if message is not None else self.headline
        self.help = help or report.get("help") or None
        self.response = response
        self.tool_error = tool_error
        self.runtime_message = report.get("runtimeMessage") or None
        self.derive = report.get("derive") or None
        self.derive_location = None
        if self.derive and report.get("deriveLine"):
            self.derive_location = {"path": report.get("deriveFile"), "line": report["deriveLine"], "column": report.get("deriveColumn")}
        self.operation = report.get("operation") or None
        self.figures = list(report.get("figures") or [])
        self.notes = list(report.get("notes") or [])
        self.cause = report.get("cause") or None
        if location is None and report.get("line"):
            self.location = {"path": report.get("file"), "line": report["line"], "column": report.get("column")}
        self.explanation = explanation_of(code)
        super().__init__(self._text())

    def _text(self):
        where = ""
        loc = self.location
        if loc and loc.get("line"):
            where = " at %s:%s:%s" % (loc.get("path") or "?", loc["line"], loc.get("column", "?"))
        text = "%s (phase %s)%s" % (self.code, self.phase, where)
        if self.message:
            text += ": " + self.message
        if self.derive:
            text += "\n  in derive " + self.derive
            place = self.derive_location
            if place:
                text += " (%s:%s:%s)" % (place["path"], place["line"], place["column"])
            if self.operation:
                text += ", at " + self.operation
        for line in self.figures:
            text += "\n  " + line
        if self.cause:
            text += "\n  cause: " + self.cause
        if self.runtime_message and self.runtime_message != self.message:
            text += "\n  runtime message: " + self.runtime_message
        for note in self.notes:
            text += "\n  note: " + note
        if self.help:
            text += ("\nhelp: %s" if self.derive or self.figures else " (help: %s)") % self.help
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
        if code not in HOST_ERROR_CODES:
            raise ValueError("%r is not a tool failure code; use one of %s" % (code, ", ".join(HOST_ERROR_CODES)))
        self.code = code
        super().__init__(message or code)
