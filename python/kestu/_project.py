"""Projects: a folder of ``.kestu`` files or a mapping of virtual paths to
source texts, the request's ``sources`` record, and checking a project with
the ``kestu`` command line."""

import collections
import collections.abc
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading

from .errors import KestuError, RunnerError
from ._locate import find_cli


class Project:
    """The files of a project, as virtual path -> source text, and its entry."""

    def __init__(self, files, entry, root=None):
        self.files = files
        self.entry = entry
        self.root = root  # a folder project: its files are read once checked
        digest = hashlib.sha256()
        for path in sorted(files):
            digest.update(path.encode("utf-8") + b"\0" + files[path].encode("utf-8", "surrogatepass") + b"\0")
        self.key = (entry, digest.hexdigest())

    def sources(self):
        """The request's ``sources`` record: path -> {source, sha256}."""
        record = {}
        for path in sorted(self.files):
            text = self.files[path]
            data = text.encode("utf-8")
            record[path] = {"source": text, "sha256": hashlib.sha256(data).hexdigest()}
        return record


def load(project, entry=None):
    """A Project from a folder path or a mapping of virtual paths to texts.

    A folder's files are not read here: the project is the entry and what it
    imports, which ``check`` learns from the command line (``files``), as
    ``kestu run`` does; a mapping is narrowed to those files the same way."""
    if isinstance(project, Project):
        return project
    if isinstance(project, (str, os.PathLike)):
        root = os.path.abspath(os.fspath(project))
        if not os.path.isdir(root):
            raise FileNotFoundError("not a project folder: %s" % root)
        return Project({}, entry, root=root)  # no entry: the command line picks it
    elif isinstance(project, collections.abc.Mapping):
        files = {}
        for path, text in project.items():
            if not isinstance(path, str) or not isinstance(text, str):
                raise TypeError("a project mapping holds virtual path texts -> source texts")
            try:
                text.encode("utf-8")
            except UnicodeEncodeError:
                raise ValueError("the source of %s holds an unpaired surrogate" % path) from None
            files[path] = text
        if not files:
            raise ValueError("the project holds no files")
    else:
        raise TypeError("a project is a folder path or a mapping of paths to source texts")
    if entry is None:
        if "main.kestu" in files:
            entry = "main.kestu"
        elif len(files) == 1:
            entry = next(iter(files))
        else:
            raise ValueError("the project has no main.kestu; name its entry file with entry=")
    return Project(files, entry)


def narrow(project, program):
    """The project as the runner gets it: the entry and the files it imports
    (``program.files``), read from the folder for a folder project."""
    if project.root is None:
        return Project({p: project.files[p] for p in program.files if p in project.files}, program.entry)
    files = {}
    for rel in program.files:
        path = os.path.join(project.root, *rel.split("/"))
        with open(path, "rb") as f:
            data = f.read()
        try:
            files[rel] = data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise ValueError("%s is not UTF-8 text: %s" % (path, e)) from None
    return Project(files, program.entry)


class Input:
    __slots__ = ("name", "type", "default", "required")

    def __init__(self, name, type, default=None, required=True):
        self.name, self.type, self.default, self.required = name, type, default, required

    def __repr__(self):
        extra = "" if self.required else ", default=%r" % (self.default,)
        return "Input(%r, %r%s)" % (self.name, self.type, extra)


class Output:
    __slots__ = ("name", "type")

    def __init__(self, name, type):
        self.name, self.type = name, type

    def __repr__(self):
        return "Output(%r, %r)" % (self.name, self.type)


class Program:
    """What ``check`` reports of a program that compiles."""

    def __init__(self, name, feature_level, inputs, outputs, files, entry, accepted=True, rule=None, help=None, interface=None):
        self.name = name
        self.feature_level = feature_level
        self.inputs = inputs
        self.outputs = outputs
        self.files = files
        self.entry = entry
        self.accepted = accepted  # whether the runner's profile accepts it
        self.rule = rule
        self.help = help
        # The JSON Schemas of `kestu schema`: inputs, outputs and reply contract.
        self.interface = interface

    def input_types(self):
        return {i.name: i.type for i in self.inputs}

    def output_types(self):
        return {o.name: o.type for o in self.outputs}

    def __repr__(self):
        refusal = "" if self.accepted else ", rule=%r" % (self.rule,)
        return "Program(%r, inputs=%r, outputs=%r, accepted=%r%s)" % (self.name, self.inputs, self.outputs, self.accepted, refusal)


def _write_tree(project, folder):
    for path, text in project.files.items():
        parts = path.split("/")
        if path.startswith("/") or any(p in ("", ".", "..") for p in parts):
            raise ValueError("the project path %r is not a plain relative path" % path)
        target = os.path.join(folder, *parts)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8", newline="") as f:
            f.write(text)


_cache_lock = threading.Lock()
_cache: "collections.OrderedDict[str, Program]" = collections.OrderedDict()
_CACHE_SIZE = 64


def check(project, runner=None, cli=None):
    """The compiled program's inputs, outputs and types; raises KestuError
    with the first diagnostic when the project does not compile."""
    if project.root is not None:
        # A folder can change between runs: checked every time, in place.
        return _check_uncached(project, runner, cli)
    with _cache_lock:
        hit = _cache.get(project.key)
        if hit is not None:
            _cache.move_to_end(project.key)
            return hit
    program = _check_uncached(project, runner, cli)
    with _cache_lock:
        _cache[project.key] = program
        while len(_cache) > _CACHE_SIZE:
            _cache.popitem(last=False)
    return program


def _run_cli(cli, args):
    try:
        return subprocess.run([cli] + args, capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        raise RunnerError("kestu %s did not finish within 60 s" % args[0]) from None


def _check_uncached(project, runner, cli):
    cli = cli or find_cli(runner)
    folder = project.root or tempfile.mkdtemp(prefix="kestu-check-")
    try:
        if project.root is None:
            _write_tree(project, folder)
        entry = ["--entry", project.entry] if project.entry else []
        done = _run_cli(cli, ["check", folder] + entry + ["--json"])
        text = done.stdout.decode("utf-8", "replace").strip()
        if text.startswith("{"):
            return _from_json(json.loads(text), project)
        raise _diagnostic_from_text(text + "\n" + done.stderr.decode("utf-8", "replace"), folder)
    finally:
        if project.root is None:
            shutil.rmtree(folder, ignore_errors=True)


def _from_json(doc, project):
    if not doc.get("ok"):
        diags = doc.get("diagnostics") or [{}]
        d = diags[0]
        location = None
        if d.get("line"):
            location = {"path": d.get("file"), "offset": d.get("offset"), "line": d.get("line"), "column": d.get("column")}
        err = KestuError(
            d.get("code", "NATIVE_HOST_FAILURE"),
            d.get("phase", "compile"),
            location,
            message=d.get("message"),
            help=d.get("help"),
        )
        if d.get("explanation") and not err.explanation:
            err.explanation = d["explanation"]
        err.diagnostics = diags
        raise err
    p = doc["program"]
    inputs = [Input(i["name"], i["type"], i.get("default"), "default" not in i) for i in p["inputs"]]
    outputs = [Output(o["name"], o["type"]) for o in p["outputs"]]
    profile = doc.get("profile") or {"accepted": True}
    return Program(
        p.get("name"),
        p.get("featureLevel"),
        inputs,
        outputs,
        doc.get("files") or sorted(project.files),
        doc.get("entry", project.entry),
        profile.get("accepted", True),
        profile.get("rule"),
        profile.get("help"),
        doc.get("interface"),
    )


_DIAG = re.compile(r"^(?P<path>[^\n:]+):(?P<line>\d+):(?P<column>\d+): (?P<code>[A-Z][A-Z0-9_]*) ?(?P<message>.*)$", re.M)
# "kestu: the inputs are refused: VALUE_TYPE ..." and the like: the first code word.
_PLAIN = re.compile(r"(?P<code>\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b):? ?(?P<message>.*)$", re.M)


def _diagnostic_from_text(text, folder):
    m = _DIAG.search(text)
    if m:
        path = m.group("path")
        if path.startswith(folder):
            path = os.path.relpath(path, folder)
        location = {"path": path, "offset": None, "line": int(m.group("line")), "column": int(m.group("column"))}
        return KestuError(m.group("code"), "compile", location, message=m.group("message") or None)
    m = _PLAIN.search(text)
    if m:
        return KestuError(m.group("code"), "compile", None, message=m.group("message") or None)
    return RunnerError("kestu check failed: " + text.strip()[:600])
