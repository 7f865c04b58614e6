"""Inputs and budgets checked before the runner starts, by the declared
input types and the runner's own limits, in the words of ``kestu run``."""

import collections.abc

from . import _wire
from .errors import KestuError

# The runner's limits: a budget may lower them, never raise them.
BUDGET_LIMITS = {"maxSteps": 100000, "maxOutputBytes": 131072, "deadlineMs": 15000, "maxAdapterCalls": 1}
_BUDGET_KEYS = (
    "the keys are maxSteps (1 to 100000), maxOutputBytes (1 to 131072), "
    "deadlineMs (1 to 15000) and maxAdapterCalls (must be 1)"
)


def edit_distance(a, b):
    """Case-blind edits, a swap of two neighbours counting as one."""
    a, b = a.lower(), b.lower()
    prev2, prev = None, list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        row = [i] + [0] * len(b)
        for j in range(1, len(b) + 1):
            row[j] = min(prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1]))
            if i > 1 and j > 1 and a[i - 1] == b[j - 2] and a[i - 2] == b[j - 1]:
                row[j] = min(row[j], prev2[j - 2] + 1)
        prev2, prev = prev, row
    return prev[len(b)]


def closest_name(name, candidates):
    # One edit for short names, about a third of the length for longer ones.
    best, best_distance = None, max(1, (len(name) + 1) // 3) + 1
    for c in candidates:
        if c == name:
            continue
        d = edit_distance(name, c)
        if d < best_distance:
            best, best_distance = c, d
    return best


def describe(value):
    if isinstance(value, bool):
        return "the boolean %r" % value
    if isinstance(value, int):
        return "the Int %d" % value
    if isinstance(value, float):
        return "the Float %r" % value
    if isinstance(value, str):
        return "the Text " + _wire.quote(value)
    if value is None:
        return "None"
    if isinstance(value, (list, tuple)):
        return "a list"
    if isinstance(value, collections.abc.Mapping):
        return "a record"
    return "a " + type(value).__name__


def _whole(value):
    # An int of any size, or a float without a fraction (not inf or nan).
    return isinstance(value, int) or value.is_integer()


def misfit(value, type_text):
    """What is wrong with ``value`` for ``type_text``, or None when it fits
    (or the type is one only the runner can judge)."""
    if type_text.endswith("?"):
        if value is None:
            return None
        type_text = type_text[:-1]
    if type_text.endswith("[]") and len(type_text) > 2:
        if not isinstance(value, (list, tuple)):
            return describe(value)
        for i, item in enumerate(value):
            bad = misfit(item, type_text[:-2])
            if bad:
                return "%s at item %d" % (bad, i + 1)
        return None
    number = isinstance(value, (int, float)) and not isinstance(value, bool)
    if type_text == "Int":
        ok = number and _whole(value) and abs(value) <= _wire.MAX_SAFE_INTEGER
    elif type_text == "Float":
        ok = number
    elif type_text == "Text":
        ok = isinstance(value, str)
    elif type_text == "Truth":
        ok = value is None or isinstance(value, bool) or value in ("yes", "no", "unknown")
    elif type_text == "Record":
        ok = isinstance(value, collections.abc.Mapping)
    else:
        ok = True
    return None if ok else describe(value)


def _input_error(message, help=None):
    return KestuError("KESTU_INPUT", "broker", None, message=message, help=help)


def check_inputs(program, inputs):
    types = program.input_types()
    for name, value in inputs.items():
        if not isinstance(name, str):
            raise TypeError("input names are texts, not %r" % (name,))
        if name not in types:
            names = list(types)
            near = closest_name(name, names)
            raise _input_error(
                "the program declares no input " + name,
                "did you mean %s?" % near if near else "its inputs are " + (", ".join(names) or "none"),
            )
        bad = misfit(value, types[name])
        if bad:
            raise _input_error("%s is %s, got %s" % (name, types[name], bad))
    for i in program.inputs:
        if i.required and i.name not in inputs:
            raise _input_error(
                "missing required input %s (%s)" % (i.name, i.type), "give it in inputs, e.g. {%s: ...}" % _wire.quote(i.name)
            )


def check_budget(budget):
    for key, value in budget.items():
        if key not in BUDGET_LIMITS:
            near = closest_name(key, list(BUDGET_LIMITS)) if isinstance(key, str) else None
            raise KestuError(
                "KESTU_BUDGET",
                "broker",
                None,
                message="unknown budget key %s" % (key,),
                help=("did you mean %s? " % near if near else "") + _BUDGET_KEYS,
            )
        number = isinstance(value, (int, float)) and not isinstance(value, bool)
        whole = number and _whole(value)
        shown = _wire.quote(value) if isinstance(value, str) else repr(value)
        if key == "maxAdapterCalls":
            if not whole or value != 1:
                raise KestuError(
                    "KESTU_BUDGET",
                    "broker",
                    None,
                    message="maxAdapterCalls must be 1, got " + shown,
                    help="the runner allows exactly one tool call per run",
                )
        elif not whole or not 1 <= value <= BUDGET_LIMITS[key]:
            raise KestuError(
                "KESTU_BUDGET",
                "broker",
                None,
                message="%s must be a whole number from 1 to %d, got %s" % (key, BUDGET_LIMITS[key], shown),
                help="the runner only accepts limits at or below its own",
            )
