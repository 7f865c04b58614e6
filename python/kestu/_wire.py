"""The runner's wire format: the exact JSON text form, value trees and frames.

The runner accepts a request or a reply frame only when it is byte for byte
the one writing of its own value: no whitespace, numbers in the shortest
round-trip form laid out as JavaScript writes them, only the mandatory string
escapes, and record members in record key order. Python's ``json.dumps``
differs on all four counts, so everything sent to the runner goes through
``dumps`` here.
"""

import decimal
import math
import re
import struct

REQUEST_FORMAT = "kestu-native-project-tools-json-v1"
IPC_FORMAT = "kestu-native-project-tools-ipc-v1"
FRAME_LIMIT = 65536
REQUEST_LIMIT = 16777216

# The codes a broker may report for a failed tool call; any other code is a
# malformed reply to the runner.
HOST_ERROR_CODES = (
    "MCP_ARGUMENT",
    "MCP_RESULT",
    "MCP_IDENTITY",
    "AGENT_TIMEOUT",
    "CANCELLED",
    "AGENT_INTENT_PENDING",
    "AGENT_REPLAY_MISSING",
    "AGENT_INTENT_CONFLICT",
    "AGENT_JOURNAL_LIMIT",
    "NATIVE_BRIDGE_HOST",
)

MAX_SAFE_INTEGER = 9007199254740991

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}
_NEEDS_ESCAPE = re.compile('["\\\\\x00-\x1f\ud800-\udfff]')
_SURROGATE = re.compile("[\ud800-\udfff]")
_ARRAY_INDEX = re.compile(r"^(0|[1-9][0-9]*)$")


def _escape(match):
    ch = match.group(0)
    return _ESCAPES.get(ch) or "\\u%04x" % ord(ch)


def quote(text):
    """A text as a quoted JSON string with only the mandatory escapes."""
    if _SURROGATE.search(text):
        # A Python string may hold a surrogate pair as two code points; in
        # UTF-16 that is one character, so join such pairs and escape only the
        # surrogates left unpaired.
        text = text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "surrogatepass")
    return '"' + _NEEDS_ESCAPE.sub(_escape, text) + '"'


def number_text(x):
    """The shortest round-trip text of a finite number, in JavaScript's layout."""
    if isinstance(x, bool):
        raise TypeError("a boolean is not a number")
    if isinstance(x, int) and abs(x) <= MAX_SAFE_INTEGER:
        return str(x)
    x = float(x)
    if not math.isfinite(x):
        raise ValueError("JSON has no text for %r" % x)
    if x == 0:
        return "0"
    if x < 0:
        return "-" + number_text(-x)
    # repr gives the shortest round-trip digits; only the layout differs.
    _, digit_tuple, exponent = decimal.Decimal(repr(x)).as_tuple()
    digits = "".join(map(str, digit_tuple)).lstrip("0")
    stripped = digits.rstrip("0")
    exponent += len(digits) - len(stripped)
    digits = stripped
    k = len(digits)
    n = exponent + k  # x = digits x 10^(n - k)
    if k <= n <= 21:
        return digits + "0" * (n - k)
    if 0 < n <= 21:
        return digits[:n] + "." + digits[n:]
    if -6 < n <= 0:
        return "0." + "0" * (-n) + digits
    e = n - 1
    head = digits[0] + ("." + digits[1:] if k > 1 else "")
    return head + "e" + ("+" if e >= 0 else "-") + str(abs(e))


def _record_keys(mapping):
    """Keys in record key order: array indices ascending, then insertion order."""
    keys = list(mapping.keys())
    index = [k for k in keys if _ARRAY_INDEX.match(k) and int(k) <= 4294967294]
    if not index:
        return keys
    rest = [k for k in keys if k not in set(index)]
    return sorted(index, key=int) + rest


def dumps(value):
    """``value`` in the exact JSON text form the runner requires."""
    out = []
    _write(out, value, 0)
    return "".join(out)


def _write(out, value, depth):
    if depth > 512:
        raise ValueError("value nested too deeply (or cyclic)")
    if value is None:
        out.append("null")
    elif value is True:
        out.append("true")
    elif value is False:
        out.append("false")
    elif isinstance(value, (int, float)):
        out.append(number_text(value))
    elif isinstance(value, str):
        out.append(quote(value))
    elif isinstance(value, (list, tuple)):
        out.append("[")
        for i, item in enumerate(value):
            if i:
                out.append(",")
            _write(out, item, depth + 1)
        out.append("]")
    elif isinstance(value, dict):
        out.append("{")
        for i, key in enumerate(_record_keys(value)):
            if not isinstance(key, str):
                raise TypeError("record keys must be texts, not %r" % (key,))
            if i:
                out.append(",")
            out.append(quote(key))
            out.append(":")
            _write(out, value[key], depth + 1)
        out.append("}")
    else:
        raise TypeError("%s is not JSON data" % type(value).__name__)


# --- value trees -----------------------------------------------------------


def number_bits(x):
    """The 16 lowercase hex digits of a number's binary64 form."""
    return struct.pack(">d", x).hex()


def bits_number(bits):
    if not isinstance(bits, str) or not re.fullmatch("[0-9a-f]{16}", bits):
        raise ValueError("malformed number tree bits %r" % (bits,))
    return struct.unpack(">d", bytes.fromhex(bits))[0]


def _number_tree(x):
    if isinstance(x, int):
        try:
            f = float(x)
        except OverflowError:
            raise ValueError("integer %d is too large for a binary64 number" % x) from None
        if int(f) != x:
            raise ValueError("integer %d has no exact binary64 form; the wire carries only binary64 numbers" % x)
        x = f
    if not math.isfinite(x):
        raise ValueError("the wire carries only finite numbers, not %r" % x)
    return {"tag": "number", "bits": number_bits(x)}


def json_tree(value, depth=0):
    """The value tree of plain JSON-like data (no truth trees)."""
    if depth > 512:
        raise ValueError("value nested too deeply (or cyclic)")
    if value is None:
        return {"tag": "null"}
    if isinstance(value, bool):
        return {"tag": "boolean", "value": value}
    if isinstance(value, (int, float)):
        return _number_tree(value)
    if isinstance(value, str):
        return {"tag": "text", "value": value}
    if isinstance(value, (list, tuple)):
        return {"tag": "array", "items": [json_tree(v, depth + 1) for v in value]}
    if isinstance(value, dict):
        entries = []
        for key in _record_keys(value):
            if not isinstance(key, str):
                raise TypeError("record keys must be texts, not %r" % (key,))
            entries.append([key, json_tree(value[key], depth + 1)])
        return {"tag": "record", "entries": entries}
    raise TypeError("%s is not JSON data" % type(value).__name__)


def _split_type(type_text):
    optional = type_text.endswith("?")
    return optional, type_text[:-1] if optional else type_text


_TRUTH_IN = {True: "yes", False: "no", None: "unknown"}


def typed_tree(value, type_text):
    """The tree of a Python value for a declared input type.

    True, False and None become truth trees where the type's base is Truth
    (the texts "yes", "no" and "unknown" too); None is null for any other
    optional type. Everything else is ``json_tree``: the runner decides
    whether it fits the type, so a wrong value is its VALUE_TYPE error.
    """
    optional, base = _split_type(type_text)
    if base.endswith("[]") and isinstance(value, (list, tuple)):
        element = base[:-2]
        return {"tag": "array", "items": [typed_tree(v, element) for v in value]}
    if base == "Truth":
        if value is None or value is True or value is False:
            return {"tag": "truth", "value": _TRUTH_IN[value]}
        if isinstance(value, str) and value in ("yes", "no", "unknown"):
            return {"tag": "truth", "value": value}
    return json_tree(value)


def _plain_number(x):
    # Inside a Record there is no declared type: a number reads back the way
    # its JSON text would, integral values as int.
    if x.is_integer() and abs(x) <= MAX_SAFE_INTEGER and not (x == 0 and math.copysign(1, x) < 0):
        return int(x)
    return x


def tree_value(tree, type_text=None):
    """A Python value from a value tree, by the declared type where given.

    Int gives int, Float gives float; Truth gives True, False or None for
    unknown; records and lists of records give dicts and lists whose numbers
    read back as their JSON text would (integral values as int).
    """
    if not isinstance(tree, dict):
        raise ValueError("not a value tree: %r" % (tree,))
    tag = tree.get("tag")
    base = None
    if type_text is not None:
        _, base = _split_type(type_text)
    if tag == "number":
        x = bits_number(tree.get("bits"))
        if base == "Int":
            return int(x)
        if base == "Float":
            return x
        return _plain_number(x)
    if tag == "text":
        return tree["value"]
    if tag == "truth":
        return {"yes": True, "no": False, "unknown": None}[tree["value"]]
    if tag == "boolean":
        return bool(tree["value"])
    if tag == "null":
        return None
    if tag == "array":
        element = base[:-2] if base and base.endswith("[]") else None
        return [tree_value(item, element) for item in tree["items"]]
    if tag == "record":
        return {key: tree_value(item) for key, item in tree["entries"]}
    raise ValueError("unknown value tree tag %r" % (tag,))


# --- frames ----------------------------------------------------------------


def frame(body):
    """A bridge frame: 4-byte big-endian length, then the UTF-8 body."""
    data = body.encode("utf-8")
    return struct.pack(">I", len(data)) + data


def result_reply(sequence, record, usage=None):
    """The reply body to a tool call: a plain result, or a reported envelope."""
    reply = {"format": IPC_FORMAT, "sequence": sequence, "kind": "tool.result"}
    if usage is None:
        reply["returnForm"] = "plain-value"
        reply["value"] = json_tree(record)
    else:
        reply["returnForm"] = "reported-envelope"
        reply["value"] = json_tree(record)
        reply["usage"] = {k: usage[k] for k in ("inputTokens", "outputTokens", "reasoningTokens")}
    return dumps(reply)


def error_reply(sequence, code):
    return dumps({"format": IPC_FORMAT, "sequence": sequence, "kind": "tool.error", "error": {"code": code}})
