"""Running a project: the request, the tool call and the response."""

import asyncio
import collections.abc
import concurrent.futures
import functools
import hashlib
import inspect
import json
import os
import threading
from typing import Any, Awaitable, Callable, Dict, Generic, List, Mapping, Optional, Type, TypeVar, Union, overload

from . import _wire
from ._locate import find_cli, find_runner
from ._process import Cancel, exchange
from ._project import check as _check
from ._project import load, narrow
from ._inputs import check_budget, check_inputs
from .errors import KestuError, ProtocolError, RunnerCrashed, ToolError

# The runner's own host deadline is 20 s; past this the broker gives up.
DEFAULT_TIMEOUT = 30.0
ADAPTER_VERSION = "agent-scope-v1:" + hashlib.sha256(b"kestu python broker").hexdigest()


class Reported:
    """A tool result with its reported token usage (the reported envelope).

    The runner's profile accepts only zero figures; any other usage ends the
    run with EXECUTION_FAILURE."""

    def __init__(self, value, usage=None):
        self.value = value
        self.usage = dict(usage) if usage else {"inputTokens": 0, "outputTokens": 0, "reasoningTokens": 0}


O = TypeVar("O")

# A folder, or virtual paths ("lib/a.kestu") to source texts.
ProjectLike = Union[str, "os.PathLike[str]", Mapping[str, str]]
# The tool: the call's argument in, the result record (or a Reported) out,
# or an awaitable of it.
ToolLike = Callable[[Dict[str, Any]], Any]


class Result(Generic[O]):
    """A successful run: ``outputs`` (name -> Python value, in the program's
    output order), ``metrics`` (the runner's token figures), ``calls`` (the
    tool call's argument, if one was made) and ``response`` (the raw line).

    ``outputs`` is typed by the ``outputs=`` TypedDict given to ``run``, e.g.
    the one ``kestu types --lang py`` writes for the program."""

    outputs: O
    metrics: Dict[str, Any]
    calls: List[Dict[str, Any]]
    response: str

    def __init__(self, outputs, metrics, calls, response):
        self.outputs = outputs
        self.metrics = metrics
        self.calls = calls
        self.response = response

    def __getitem__(self, name):
        return self.outputs[name]

    def __repr__(self):
        return "Result(outputs=%r, metrics=%r)" % (self.outputs, self.metrics)


def check(project, entry=None, runner=None):
    """Checks a project without running it: returns a ``Program`` with its
    inputs, outputs and their types, or raises KestuError with the first
    diagnostic (code, location, message, help line, explanation)."""
    return _check(load(project, entry), runner)


def build_request(project, inputs=None, budget=None, entry=None, runner=None, program=None, adapter_version=None):
    """The request text for a run, exactly as the runner requires it."""
    proj = load(project, entry)
    if program is None:
        program = _check(proj, runner)
    proj = narrow(proj, program)
    inputs = dict(inputs or {})
    check_inputs(program, inputs)
    check_budget(dict(budget or {}))
    types = program.input_types()
    pairs = [[name, _wire.typed_tree(value, types[name])] for name, value in inputs.items()]
    request = {
        "format": _wire.REQUEST_FORMAT,
        "operation": "run",
        "entry": proj.entry,
        "sources": proj.sources(),
        "inputs": pairs,
        "host": {"adapterVersion": adapter_version or ADAPTER_VERSION},
        "budget": dict(budget or {}),
    }
    text = _wire.dumps(request)
    if len(text.encode("utf-8")) > _wire.REQUEST_LIMIT:
        raise ValueError("the request is larger than the runner's %d bytes" % _wire.REQUEST_LIMIT)
    return text


class _ToolServer:
    """Answers the runner's one tool-call frame with the tool's result."""

    def __init__(self, tool, call_tool, booleans_as_truth=False):
        self.tool = tool
        self.call_tool = call_tool  # (tool, argument) -> result, sync
        self.booleans_as_truth = booleans_as_truth
        self.arguments = []
        self.failure = None  # the exception behind a tool.error reply
        self.call_body = None  # the call and reply frames' bodies, for a failure's report
        self.reply_body = None

    def __call__(self, body):
        self.call_body = body.decode("utf-8", "replace")
        framed = self._answer(body)
        self.reply_body = framed[4:].decode("utf-8")
        return framed

    def _answer(self, body):
        try:
            call = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise ProtocolError("kestu-runner sent a tool-call frame that is not JSON: %s" % e) from None
        if (
            not isinstance(call, dict)
            or call.get("format") != _wire.IPC_FORMAT
            or call.get("kind") != "tool.call"
            or not isinstance(call.get("sequence"), int)
        ):
            raise ProtocolError("kestu-runner sent an unexpected tool-call frame: %s" % body[:200])
        sequence = call["sequence"]
        try:
            argument = _wire.tree_value(call["request"])
        except (KeyError, ValueError, TypeError) as e:
            raise ProtocolError("kestu-runner sent a malformed tool-call argument: %s" % e) from None
        self.arguments.append(argument)
        if self.tool is None:
            self.failure = RuntimeError("the program called its tool, but no tool was given to run()")
            return _wire.frame(_wire.error_reply(sequence, "MCP_RESULT"))
        try:
            result = self.call_tool(self.tool, argument)
            usage = None
            if isinstance(result, Reported):
                result, usage = result.value, result.usage
            if not isinstance(result, collections.abc.Mapping):
                raise TypeError("the tool returned %s; it must return a dict (or Reported)" % type(result).__name__)
            result = dict(result)
            if self.booleans_as_truth:
                result = booleans_as_truth(result)
            reply = _wire.result_reply(sequence, result, usage)
            size = len(reply.encode("utf-8"))
            if size > _wire.FRAME_LIMIT:
                raise ValueError(
                    "the tool's result is too large for the reply frame: %d bytes encoded (the tagged value form; "
                    "%d bytes as plain JSON), the limit is %d; return fewer items or shorter texts"
                    % (size, len(_wire.dumps(result).encode("utf-8")), _wire.FRAME_LIMIT)
                )
            return _wire.frame(reply)
        except ToolError as e:
            self.failure = e
            return _wire.frame(_wire.error_reply(sequence, e.code))
        except Exception as e:
            self.failure = e
            return _wire.frame(_wire.error_reply(sequence, "MCP_RESULT"))


def booleans_as_truth(value):
    """``value`` with every bool turned into the Truth text "yes" or "no"."""
    if value is True or value is False:
        return "yes" if value else "no"
    if isinstance(value, collections.abc.Mapping):
        return {k: booleans_as_truth(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [booleans_as_truth(v) for v in value]
    return value


def _report(request, server, line, runner):
    """What ``kestu diagnose`` finds for a failed run: the derive, the place,
    the figures, the English headline. Evaluated again in process by the
    command line from the request and the recorded reply, so only a failure
    pays for it; None when it cannot be had."""
    import os
    import subprocess
    import tempfile

    record = {"format": "kestu-run-record-v1", "request": request, "call": server.call_body, "reply": server.reply_body, "response": line}
    fd, path = tempfile.mkstemp(prefix="kestu-failure-", suffix=".json")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(record, f)
        done = subprocess.run([find_cli(runner), "diagnose", path, "--json", "--for", "python"], capture_output=True, timeout=60)
        doc = json.loads(done.stdout.decode("utf-8"))
        return doc.get("failure") if isinstance(doc, dict) else None
    except Exception:  # noqa: BLE001 - the report is a help, not the answer: the error stands without it
        return None
    finally:
        os.unlink(path)


def _call_sync(tool, argument):
    result = tool(argument)
    if inspect.isawaitable(result):
        result = asyncio.run(_await(result))
    return result


async def _await(awaitable):
    return await awaitable


def _interpret(ex, program, server, request=None, runner=None):
    """The Result of a response, or the exception it stands for."""
    stderr = ex.stderr.decode("utf-8", "replace")
    if ex.signal is not None:
        raise RunnerCrashed("kestu-runner was killed by signal %d" % ex.signal, stderr=stderr, signal=ex.signal)
    if not ex.response:
        raise RunnerCrashed(
            "kestu-runner exited with status %s without writing a response" % ex.exit_status,
            stderr=stderr,
            exit_status=ex.exit_status,
        )
    try:
        line = ex.response.decode("utf-8")
    except UnicodeDecodeError:
        raise ProtocolError("kestu-runner's response is not UTF-8", stderr=stderr) from None
    if not line.endswith("\n") or "\n" in line[:-1]:
        raise ProtocolError("kestu-runner's response is not one line: %r" % line[:300], stderr=stderr)
    try:
        response = json.loads(line)
    except ValueError as e:
        raise ProtocolError("kestu-runner's response is not JSON (%s): %r" % (e, line[:300]), stderr=stderr) from None
    if not isinstance(response, dict) or response.get("format") != _wire.REQUEST_FORMAT:
        raise ProtocolError("kestu-runner's response is not a response record: %r" % line[:300], stderr=stderr)
    status = response.get("status")
    if status == "error" and isinstance(response.get("error"), dict):
        error = response["error"]
        # A program the runner's profile refuses: say which rule and how to meet it.
        refused = not program.accepted
        report = _report(request, server, line, runner) if request and error.get("phase") == "runtime" else None
        raise KestuError(
            error.get("code"),
            error.get("phase"),
            error.get("location"),
            message=program.rule if refused else None,
            help=program.help if refused else None,
            response=line,
            tool_error=server.failure,
            report=report,
        )
    if status != "ok" or not isinstance(response.get("outputs"), list):
        raise ProtocolError("kestu-runner's response has no outputs: %r" % line[:300], stderr=stderr)
    types = program.output_types()
    outputs = {}
    try:
        for name, tree in response["outputs"]:
            outputs[name] = _wire.tree_value(tree, types.get(name))
    except (ValueError, TypeError, KeyError) as e:
        raise ProtocolError("kestu-runner's response holds a malformed output: %s" % e, stderr=stderr) from None
    return Result(outputs, response.get("metrics"), server.arguments, line)


def _check_outputs_type(outputs, program):
    # A TypedDict of other keys than the program's outputs is stale: say so
    # before the run rather than type the result wrongly.
    if outputs is None:
        return
    keys = set(getattr(outputs, "__required_keys__", ())) | set(getattr(outputs, "__optional_keys__", ()))
    if not keys and isinstance(getattr(outputs, "__annotations__", None), dict):
        keys = set(outputs.__annotations__)
    declared = [o.name for o in program.outputs]
    if keys != set(declared):
        missing = sorted(set(declared) - keys)
        extra = sorted(keys - set(declared))
        parts = []
        if missing:
            parts.append("lacks " + ", ".join(missing))
        if extra:
            parts.append("has " + ", ".join(extra) + ", which the program does not output")
        raise TypeError(
            "%s does not match the outputs of %s (%s): %s; write it again with kestu types --lang py"
            % (getattr(outputs, "__name__", outputs), program.name, ", ".join(declared) or "none", " and ".join(parts))
        )


def _run(project, inputs, tool, budget, entry, runner, timeout, call_tool, cancel=None, outputs=None, booleans=False):
    runner_path = find_runner(runner)
    proj = load(project, entry)
    program = _check(proj, runner_path)
    _check_outputs_type(outputs, program)
    request = build_request(proj, inputs, budget, program=program)
    server = _ToolServer(tool, call_tool, booleans)
    ex = exchange(runner_path, request.encode("utf-8"), server, timeout, cancel)
    return _interpret(ex, program, server, request, runner_path)


@overload
def run(
    project: ProjectLike,
    inputs: Optional[Mapping[str, Any]] = None,
    tool: Optional[ToolLike] = None,
    budget: Optional[Mapping[str, int]] = None,
    entry: Optional[str] = None,
    runner: Optional[str] = None,
    timeout: float = DEFAULT_TIMEOUT,
    *,
    outputs: Type[O],
    booleans_as_truth: bool = False,
) -> "Result[O]": ...
@overload
def run(
    project: ProjectLike,
    inputs: Optional[Mapping[str, Any]] = None,
    tool: Optional[ToolLike] = None,
    budget: Optional[Mapping[str, int]] = None,
    entry: Optional[str] = None,
    runner: Optional[str] = None,
    timeout: float = DEFAULT_TIMEOUT,
    *,
    outputs: None = None,
    booleans_as_truth: bool = False,
) -> "Result[Dict[str, Any]]": ...
def run(project, inputs=None, tool=None, budget=None, entry=None, runner=None, timeout=DEFAULT_TIMEOUT, *, outputs=None, booleans_as_truth=False):
    """Runs a project once and returns its Result.

    ``project`` is a folder or a mapping of virtual paths to source texts;
    ``inputs`` maps input names to Python values (converted by the declared
    input types); ``tool`` answers the program's one tool call: it gets the
    call's argument as a dict and returns the result dict, or a Reported; it
    may be a coroutine function. ``budget`` may lower maxSteps,
    maxOutputBytes and deadlineMs. Inputs and budget are checked first, by
    the declared types and the runner's limits: KestuError KESTU_INPUT or
    KESTU_BUDGET names the input or key. Raises KestuError for an error response,
    and a RunnerError (RunnerCrashed, RunnerTimeout, ProtocolError,
    RunnerNotFound) when the runner misbehaves; the runner process never
    outlives the call. The tool runs in a thread of its own: when the
    runner answers first (its deadline passed), run() returns and a tool
    still working is left to finish, its result discarded.

    ``outputs`` is a TypedDict of the outputs (``kestu types --lang py``
    writes one): it types ``Result.outputs``, and a TypedDict whose keys are
    not the program's outputs raises TypeError before the run.

    A runtime failure's KestuError carries what ``kestu run`` prints: the
    English ``headline``, the ``derive``, the ``location`` of the operation,
    the ``figures``, the ``help`` line and the runtime's own message as
    ``runtime_message``. ``booleans_as_truth=True`` turns every True and
    False in the tool's result into the Truth texts "yes" and "no" (the
    language never reads a boolean as a Truth); it changes the reply's data,
    so it is off unless asked for.
    """
    return _run(project, inputs, tool, budget, entry, runner, timeout, _call_sync, outputs=outputs, booleans=booleans_as_truth)


@overload
async def run_async(
    project: ProjectLike,
    inputs: Optional[Mapping[str, Any]] = None,
    tool: Optional[ToolLike] = None,
    budget: Optional[Mapping[str, int]] = None,
    entry: Optional[str] = None,
    runner: Optional[str] = None,
    timeout: float = DEFAULT_TIMEOUT,
    *,
    outputs: Type[O],
    booleans_as_truth: bool = False,
) -> "Result[O]": ...
@overload
async def run_async(
    project: ProjectLike,
    inputs: Optional[Mapping[str, Any]] = None,
    tool: Optional[ToolLike] = None,
    budget: Optional[Mapping[str, int]] = None,
    entry: Optional[str] = None,
    runner: Optional[str] = None,
    timeout: float = DEFAULT_TIMEOUT,
    *,
    outputs: None = None,
    booleans_as_truth: bool = False,
) -> "Result[Dict[str, Any]]": ...
async def run_async(project, inputs=None, tool=None, budget=None, entry=None, runner=None, timeout=DEFAULT_TIMEOUT, *, outputs=None, booleans_as_truth=False):
    """``run`` for asyncio. A coroutine tool runs on the caller's event loop;
    cancelling the awaiting task stops the runner."""
    loop = asyncio.get_running_loop()
    cancel = Cancel()
    pending = []

    def call_tool(tool, argument):
        result = tool(argument)
        if inspect.isawaitable(result):
            future = asyncio.run_coroutine_threadsafe(_await(result), loop)
            pending.append(future)
            result = future.result()
        return result

    work = functools.partial(_run, project, inputs, tool, budget, entry, runner, timeout, call_tool, cancel, outputs, booleans_as_truth)
    try:
        return await loop.run_in_executor(None, work)
    except asyncio.CancelledError:
        cancel.set()
        for future in pending:
            future.cancel()
        raise


class Pool:
    """Runs many requests at once with at most ``max_workers`` runner
    processes alive at a time.

    ``submit(...)`` takes run()'s arguments and returns a
    concurrent.futures.Future of the Result; ``run(...)`` waits for it and
    ``run_async(...)`` awaits it. Closing the pool (or leaving its ``with``
    block) cancels what has not started and waits for the rest."""

    def __init__(self, max_workers=4, runner=None, timeout=DEFAULT_TIMEOUT):
        if max_workers < 1:
            raise ValueError("max_workers must be at least 1")
        self.max_workers = max_workers
        self._runner = runner
        self._timeout = timeout
        self._executor = concurrent.futures.ThreadPoolExecutor(max_workers, thread_name_prefix="kestu-pool")

    def submit(self, project, inputs=None, tool=None, budget=None, entry=None, timeout=None, *, outputs=None, booleans_as_truth=False):
        return self._executor.submit(
            _run,
            project,
            inputs,
            tool,
            budget,
            entry,
            self._runner,
            self._timeout if timeout is None else timeout,
            _call_sync,
            None,
            outputs,
            booleans_as_truth,
        )

    def run(self, project, inputs=None, tool=None, budget=None, entry=None, timeout=None, *, outputs=None):
        return self.submit(project, inputs, tool, budget, entry, timeout, outputs=outputs).result()

    async def run_async(self, project, inputs=None, tool=None, budget=None, entry=None, timeout=None, *, outputs=None):
        return await asyncio.wrap_future(self.submit(project, inputs, tool, budget, entry, timeout, outputs=outputs))

    def close(self, wait=True):
        self._executor.shutdown(wait=wait, cancel_futures=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False



def _cli_json(value, type_text):
    """An input value as the command line's --input JSON: truth values as
    their texts, everything else as JSON."""
    if type_text:
        base = type_text[:-1] if type_text.endswith("?") else type_text
        if base.endswith("[]") and isinstance(value, (list, tuple)):
            return "[" + ",".join(_cli_json(v, base[:-2]) for v in value) + "]"
        if base == "Truth" and (value is None or value is True or value is False):
            return _wire.dumps({True: "yes", False: "no", None: "unknown"}[value])
    return _wire.dumps(value)


def cost_bound(project, inputs=None, budget=None, reply_bytes=None, entry=None, runner=None,
               reply_example=None, scale=None):
    """An upper bound on the steps and output bytes a run on these inputs can
    use, before anything runs (``kestu check --cost --json``): the ``cost``
    record with ``total``, ``afterCall``, ``canExceedBudget``, per-derive
    figures, the dominant derive and stage, and ``curve``, the bound at
    replies of 1, 4, 16 and 64 KiB with the order of its growth.

    ``reply_bytes`` is N, the largest size of the tool's reply: the UTF-8
    bytes of its canonical JSON text as the runner holds it (1e20 counts
    21 bytes); by default what a reply frame can carry. ``reply_example``, a
    reply like the tool's (a dict), bounds the run for every reply of its
    shape whose lists hold at most ``scale`` times as many items and whose
    texts at most ``scale`` times as many code units (default 1); kestu
    reads it as the runner would. Raises KestuError when the project does
    not compile or the inputs are refused."""
    import shutil
    import subprocess
    import tempfile

    from ._project import _diagnostic_from_text, _from_json, _write_tree

    proj = load(project, entry)
    program = _check(proj, runner)
    proj = narrow(proj, program)
    types = program.input_types()
    args = ["check", None, "--entry", proj.entry, "--cost", "--json"]
    for name, value in (inputs or {}).items():
        args += ["--input", "%s=%s" % (name, _cli_json(value, types.get(name)))]
    for key, value in (budget or {}).items():
        args += ["--budget", "%s=%s" % (key, value)]
    if reply_bytes is not None:
        args += ["--reply-bytes", str(int(reply_bytes))]
    if scale is not None and reply_example is None:
        raise ValueError("scale is for a reply example: give reply_example too")
    folder = tempfile.mkdtemp(prefix="kestu-cost-")
    try:
        _write_tree(proj, folder)
        args[1] = folder
        if reply_example is not None:
            if not isinstance(reply_example, dict):
                raise TypeError("reply_example must be a dict, the tool's result record")
            example = os.path.join(folder, ".kestu-reply-example.json")
            with open(example, "w", encoding="utf-8") as f:
                json.dump(reply_example, f, ensure_ascii=False, allow_nan=False)
            args += ["--reply-example", example]
            if scale is not None:
                args += ["--scale", repr(float(scale))]
        done = subprocess.run([find_cli(runner)] + args, capture_output=True, timeout=60)
        text = done.stdout.decode("utf-8", "replace").strip()
        if text.startswith("{"):
            doc = json.loads(text)
            if doc.get("ok") and isinstance(doc.get("cost"), dict):
                return doc["cost"]
            if doc.get("diagnostics"):
                _from_json(doc, proj)  # raises the first diagnostic
        raise _diagnostic_from_text(text + "\n" + done.stderr.decode("utf-8", "replace"), folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
