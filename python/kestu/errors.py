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
    """

    def __init__(self, code, phase, location=None, message=None, help=None, response=None, tool_error=None):
        self.code = code
        self.phase = phase
        self.location = location
        self.message = message
        self.help = help
        self.response = response
        self.tool_error = tool_error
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
        if code not in HOST_ERROR_CODES:
            raise ValueError("%r is not a tool failure code; use one of %s" % (code, ", ".join(HOST_ERROR_CODES)))
        self.code = code
        super().__init__(message or code)
