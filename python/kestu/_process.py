"""One runner process: start it with its pipes, serve the tool call, collect
the response line, and make sure nothing is left running."""

import errno
import fcntl
import os
import select
import signal
import struct
import threading
import time

from . import _wire
from .errors import ProtocolError, RunnerCrashed, RunnerError, RunnerTimeout

_STDERR_KEEP = 64 * 1024


def _pipe():
    # Both ends above the standard descriptors and 3/4, close-on-exec: the
    # spawn's dup2 puts each child end where the runner wants it, and nothing
    # else of ours leaks into the runner.
    r, w = os.pipe()
    ends = []
    for fd in (r, w):
        high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(fd)
        ends.append(high)
    return ends


class _Wakeup:
    """A self-pipe that interrupts the poll loop from another thread."""

    def __init__(self):
        self.r, self.w = _pipe()
        os.set_blocking(self.r, False)
        os.set_blocking(self.w, False)

    def ring(self):
        try:
            os.write(self.w, b"x")
        except OSError:
            pass

    def drain(self):
        try:
            while os.read(self.r, 512):
                pass
        except OSError:
            pass

    def close(self):
        for fd in (self.r, self.w):
            try:
                os.close(fd)
            except OSError:
                pass


class Cancel:
    """Set from any thread to stop a run: its runner is killed at once."""

    def __init__(self):
        self._event = threading.Event()
        self._lock = threading.Lock()
        self._wakes = []

    def set(self):
        self._event.set()
        with self._lock:
            for wake in self._wakes:
                wake.ring()

    def is_set(self):
        return self._event.is_set()

    def _attach(self, wake):
        with self._lock:
            self._wakes.append(wake)

    def _detach(self, wake):
        with self._lock:
            self._wakes.remove(wake)


class Exchange:
    """The raw result of one request: the response line and what came with it."""

    def __init__(self):
        self.response = b""
        self.stderr = b""
        self.calls = []  # frame bodies received on descriptor 4
        self.exit_status = None
        self.signal = None


def exchange(runner, request, handler, timeout, cancel=None):
    """Runs one request through ``runner``.

    ``handler(body) -> bytes`` answers a tool-call frame body with the reply
    frame's bytes; it runs in a thread of its own so that a slow tool does
    not stop us noticing that the runner has answered (or died) meanwhile.
    ``cancel`` is a Cancel; setting it kills the runner. Raises
    RunnerTimeout or RunnerError; returns an Exchange otherwise. The runner is
    always reaped before this returns.
    """
    fds = {}
    child_ends = []
    pid = None
    wake = _Wakeup()
    if cancel is not None:
        cancel._attach(wake)
    try:
        in_r, in_w = _pipe()
        out_r, out_w = _pipe()
        err_r, err_w = _pipe()
        to_r, to_w = _pipe()  # descriptor 3: broker to runner
        from_r, from_w = _pipe()  # descriptor 4: runner to broker
        child_ends = [in_r, out_w, err_w, to_r, from_w]
        actions = [
            (os.POSIX_SPAWN_DUP2, in_r, 0),
            (os.POSIX_SPAWN_DUP2, out_w, 1),
            (os.POSIX_SPAWN_DUP2, err_w, 2),
            (os.POSIX_SPAWN_DUP2, to_r, 3),
            (os.POSIX_SPAWN_DUP2, from_w, 4),
        ]
        try:
            pid = os.posix_spawn(
                runner, [runner], dict(os.environ), file_actions=actions, setsigdef=(signal.SIGPIPE,), setsigmask=()
            )
        except OSError as e:
            for fd in (in_w, out_r, err_r, to_w, from_r):
                os.close(fd)
            raise RunnerError("cannot start %s: %s" % (runner, e.strerror)) from e
        finally:
            for fd in child_ends:
                os.close(fd)
            child_ends = []
        fds = {"in": in_w, "out": out_r, "err": err_r, "to": to_w, "from": from_r}
        for fd in fds.values():
            os.set_blocking(fd, False)
        return _loop(pid, fds, request, handler, timeout, cancel, wake)
    finally:
        if pid is not None:
            _reap(pid)
        for fd in list(fds.values()) + child_ends:
            try:
                os.close(fd)
            except OSError:
                pass
        if cancel is not None:
            cancel._detach(wake)
        wake.close()


def _reap(pid):
    """Kill the runner if it still runs, and wait for it."""
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        return
    if done == 0:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass


def _loop(pid, fds, request, handler, timeout, cancel, wake):
    result = Exchange()
    deadline = time.monotonic() + timeout
    sent = 0
    reply = b""
    reply_sent = 0
    call_bytes = b""
    out = bytearray()
    err = bytearray()
    tool_state = {}  # "reply": bytes once the tool has answered
    tool_thread = None
    status = None

    def close(name):
        fd = fds.pop(name, None)
        if fd is not None:
            os.close(fd)

    if not request:
        close("in")
    while True:
        if cancel is not None and cancel.is_set():
            raise RunnerError("the run was cancelled; the runner was stopped")
        if "exception" in tool_state:
            raise tool_state["exception"]
        # Standard input, then the tool reply, as far as the pipes take them.
        if "in" in fds:
            try:
                while sent < len(request):
                    sent += os.write(fds["in"], request[sent : sent + 65536])
                close("in")
            except BlockingIOError:
                pass
            except BrokenPipeError:
                close("in")
        if not reply and "reply" in tool_state:
            reply = tool_state["reply"]
        if "to" in fds and reply_sent < len(reply):
            try:
                while reply_sent < len(reply):
                    reply_sent += os.write(fds["to"], reply[reply_sent:])
            except BlockingIOError:
                pass
            except BrokenPipeError:
                reply_sent = len(reply)
        # Descriptor 3 stays open (and silent) until the runner exits.

        if status is None:
            done, st = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                status = st
        if status is not None and not ({"out", "err", "from"} & fds.keys()):
            break

        left = deadline - time.monotonic()
        if left <= 0:
            os.kill(pid, signal.SIGKILL)
            raise RunnerTimeout(
                "kestu-runner gave no answer within %.1f s and was killed" % timeout,
                stderr=err.decode("utf-8", "replace"),
            )
        poller = select.poll()
        for name in ("out", "err", "from"):
            if name in fds:
                poller.register(fds[name], select.POLLIN)
        if "in" in fds:
            poller.register(fds["in"], select.POLLOUT)
        if "to" in fds and reply_sent < len(reply):
            poller.register(fds["to"], select.POLLOUT)
        poller.register(wake.r, select.POLLIN)
        # Until the runner has exited we look at it at least every 50 ms;
        # once its outputs are all closed it is about to exit, so look often.
        if status is None:
            wait = min(left, 0.05 if {"out", "err", "from"} & fds.keys() else 0.001)
        else:
            wait = left
        try:
            poller.poll(max(1, int(wait * 1000)))
        except InterruptedError:
            pass
        wake.drain()

        # Standard output is read up to one byte past its limit, standard
        # error into its last 64 KiB as it comes: a runner flooding either
        # costs no more memory than that.
        if "out" in fds and not _drain(fds["out"], out, stop=_wire.REQUEST_LIMIT + 1):
            close("out")
        if len(out) > _wire.REQUEST_LIMIT:
            os.kill(pid, signal.SIGKILL)
            raise ProtocolError("kestu-runner wrote more than %d bytes on standard output" % _wire.REQUEST_LIMIT)
        if "err" in fds and not _drain(fds["err"], err, keep=_STDERR_KEEP):
            close("err")
        if "from" in fds:
            chunk = bytearray()
            if not _drain(fds["from"], chunk, stop=_wire.FRAME_LIMIT + 8):
                close("from")
            call_bytes += bytes(chunk)
            while len(call_bytes) >= 4:
                (n,) = struct.unpack(">I", call_bytes[:4])
                if n == 0 or n > _wire.FRAME_LIMIT:
                    os.kill(pid, signal.SIGKILL)
                    raise ProtocolError("kestu-runner announced a tool-call frame of %d bytes" % n)
                if len(call_bytes) < 4 + n:
                    break
                body = call_bytes[4 : 4 + n]
                call_bytes = call_bytes[4 + n :]
                result.calls.append(body)
                if len(result.calls) > 1:
                    os.kill(pid, signal.SIGKILL)
                    raise ProtocolError("kestu-runner sent a second tool-call frame")
                if handler is not None:
                    tool_thread = threading.Thread(target=_serve, args=(handler, body, tool_state, wake), daemon=True)
                    tool_thread.start()

    result.response = bytes(out)
    result.stderr = bytes(err)
    if os.WIFEXITED(status):
        result.exit_status = os.WEXITSTATUS(status)
    elif os.WIFSIGNALED(status):
        result.signal = os.WTERMSIG(status)
    result.tool_state = tool_state
    return result


def _serve(handler, body, state, wake):
    try:
        state["reply"] = handler(body)
    except BaseException as e:  # handed to the broker loop, which re-raises it
        state["exception"] = e
    wake.ring()


def _drain(fd, into, keep=None, stop=None):
    """Read what is there; False at end of input.

    With ``keep``, only the last ``keep`` bytes stay in ``into``; with
    ``stop``, reading ends once ``into`` holds that many bytes.
    """
    while stop is None or len(into) < stop:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return True
        except InterruptedError:
            continue
        except OSError as e:
            if e.errno == errno.EAGAIN:
                return True
            return False
        if not chunk:
            return False
        into += chunk
        if keep is not None and len(into) > keep:
            del into[: len(into) - keep]
    return True
