"""Kestu from Python: check and run Kestu projects through ``kestu-runner``.

    import kestu

    def search(request):
        return {"results": [...]}

    result = kestu.run("examples/research-brief", {"topic": "solar"}, tool=search)
    print(result.outputs["summary"])

Standard library only. The runner is found through the ``runner=`` argument,
``$KESTU_RUNNER``, beside the package, or on ``PATH``; ``check`` (and run,
which needs the declared types) uses the ``kestu`` command line found beside
the runner, through ``$KESTU_CLI``, or on ``PATH``.
"""

from ._catalogue import explain, short_explanation
from ._project import Input, Output, Program
from ._test import test
from ._run import ADAPTER_VERSION, DEFAULT_TIMEOUT, Pool, Reported, Result, build_request, check, cost_bound, run, run_async
from ._wire import HOST_ERROR_CODES
from .errors import (
    KestuError,
    ProtocolError,
    RunnerCrashed,
    RunnerError,
    RunnerNotFound,
    RunnerTimeout,
    ToolError,
)

__version__ = "0.1.0"

__all__ = [
    "ADAPTER_VERSION",
    "DEFAULT_TIMEOUT",
    "HOST_ERROR_CODES",
    "Input",
    "KestuError",
    "Output",
    "Pool",
    "Program",
    "ProtocolError",
    "Reported",
    "Result",
    "RunnerCrashed",
    "RunnerError",
    "RunnerNotFound",
    "RunnerTimeout",
    "ToolError",
    "build_request",
    "check",
    "cost_bound",
    "explain",
    "run",
    "run_async",
    "test",
    "short_explanation",
]
