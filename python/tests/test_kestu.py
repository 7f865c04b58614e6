"""The Python broker library against the real runner.

The runner comes from $KESTU_RUNNER (set by the build's test list) or from
the repository's build folder.
"""

import asyncio
import json
import math
import os
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import kestu  # noqa: E402
from kestu import _wire  # noqa: E402

REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
# The fake runners below live elsewhere; checking still needs the real
# command line, found beside the real runner.
os.environ.setdefault("KESTU_RUNNER", os.path.join(REPO, "build", "bin", "kestu-runner"))
os.environ.setdefault("KESTU_CLI", os.path.join(os.path.dirname(os.environ["KESTU_RUNNER"]), "kestu"))
RESEARCH = os.path.join(REPO, "examples", "research-brief")
with open(os.path.join(RESEARCH, "tool-reply.json"), encoding="utf-8") as f:
    RESEARCH_REPLY = json.load(f)

# Every input comes back as an output; shared with the Node tests.
with open(os.path.join(REPO, "tests", "data", "broker-echo.kestu"), encoding="utf-8") as f:
    ECHO = {"main.kestu": f.read()}


def echo_tool(argument):
    return argument


def fake_runner(script):
    """An executable shell script standing in for the runner."""
    fd, path = tempfile.mkstemp(prefix="fake-runner-", suffix=".sh")
    with os.fdopen(fd, "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(path, stat.S_IRWXU)
    return path


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers kill(0); look at its state.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


class TextFormTest(unittest.TestCase):
    """The request must be the one exact writing of its value."""

    def test_numbers_in_the_javascript_layout(self):
        cases = [
            (0, "0"),
            (-0.0, "0"),
            (1.0, "1"),
            (1.5, "1.5"),
            (-2.25, "-2.25"),
            (100, "100"),
            (1e21, "1e+21"),
            (123456789012345680000.0, "123456789012345680000"),
            (1e-7, "1e-7"),
            (1.5e-7, "1.5e-7"),
            (0.000001, "0.000001"),
            (0.1 + 0.2, "0.30000000000000004"),
            (5e-324, "5e-324"),
            (1.7976931348623157e308, "1.7976931348623157e+308"),
            (2**53, "9007199254740992"),
            (2**60, "1152921504606847000"),
        ]
        for value, text in cases:
            with self.subTest(value=value):
                self.assertEqual(_wire.number_text(value), text)
                self.assertEqual(float(text), float(value))

    def test_strings_escape_only_what_must_be(self):
        self.assertEqual(_wire.quote('a"b\\c'), '"a\\"b\\\\c"')
        self.assertEqual(_wire.quote("\n\t\x01\x1f"), '"\\n\\t\\u0001\\u001f"')
        self.assertEqual(_wire.quote("é\u2028\x7f😀"), '"é\u2028\x7f😀"')
        self.assertEqual(_wire.quote("\ud800x"), '"\\ud800x"')
        # Two surrogate code points that form a pair are one character.
        self.assertEqual(_wire.quote("\ud83d\ude00"), '"😀"')

    def test_records_in_record_key_order_without_spaces(self):
        self.assertEqual(_wire.dumps({"b": 1, "10": [True, None], "a": "x", "2": {}}), '{"2":{},"10":[true,null],"b":1,"a":"x"}')

    def test_refuses_what_the_wire_cannot_carry(self):
        for bad in (math.nan, math.inf, 2**53 + 1, 10**400, {1: "x"}, {"a": {1, 2}}):
            with self.subTest(bad=bad):
                with self.assertRaises((ValueError, TypeError)):
                    _wire.json_tree(bad)

    def test_number_trees_carry_binary64_bits(self):
        self.assertEqual(_wire.json_tree(1), {"tag": "number", "bits": "3ff0000000000000"})
        self.assertEqual(_wire.json_tree(-0.0), {"tag": "number", "bits": "8000000000000000"})
        self.assertEqual(_wire.tree_value({"tag": "number", "bits": "4008000000000000"}, "Int"), 3)
        self.assertIsInstance(_wire.tree_value({"tag": "number", "bits": "4008000000000000"}, "Int"), int)
        self.assertIsInstance(_wire.tree_value({"tag": "number", "bits": "4008000000000000"}, "Float"), float)


class ValuesTest(unittest.TestCase):
    """Every value type to the runner and back, by the declared types."""

    def test_every_input_type_round_trips(self):
        cases = [
            {},
            {"count": 42, "ratio": 2.0, "label": "é\u2028\"\\\n😀", "flag": True, "note": "hi", "extra": -7},
            {"count": -9007199254740991, "ratio": -0.5, "flag": False, "counts": [1, 2, 3], "flags": [True, None, False]},
            {"data": {"n": 3, "x": 1.25, "s": "t", "b": False, "z": None, "l": [1, [2]], "r": {"k": {}}}},
            {"flag": None, "note": None, "extra": None, "flags": ["yes", "unknown", "no"]},
        ]
        defaults = {
            "count": 0, "ratio": 0.0, "label": "", "flag": None, "data": {}, "counts": [], "flags": [], "note": None, "extra": None,
        }
        for inputs in cases:
            with self.subTest(inputs=inputs):
                result = kestu.run(ECHO, inputs, tool=echo_tool)
                expected = dict(defaults, **inputs)
                if expected["flags"] and isinstance(expected["flags"][0], str):
                    expected["flags"] = [{"yes": True, "no": False, "unknown": None}[v] for v in expected["flags"]]
                for name, value in expected.items():
                    self.assertEqual(result.outputs[name], value, name)
                    self.assertIs(type(result.outputs[name]), type(value), name)
                self.assertEqual(list(result.outputs), list(defaults) + ["reply"])
                # The tool saw the argument the program built, Ints as int.
                sent = {k: expected[k] for k in ("count", "ratio", "label", "data", "counts")}
                self.assertEqual(result.calls, [sent])
                self.assertEqual(result.outputs["reply"], sent)
                self.assertEqual(result.metrics["runAdapterCalls"], 1)

    def test_tool_results_of_every_json_kind_come_back(self):
        value = {
            "int": 3, "float": 1.5, "neg": -0.25, "big": 2**52, "text": "ä\t\"q\"", "yes": True, "no": False,
            "none": None, "list": [1, "a", [None]], "nested": {"0": "first", "k": {"deep": [{}]}},
        }
        result = kestu.run(ECHO, tool=lambda _: value)
        self.assertEqual(result.outputs["reply"], value)
        self.assertEqual(list(result.outputs["reply"]["nested"]), ["0", "k"])

    def test_a_reported_envelope_with_zero_usage_is_accepted(self):
        result = kestu.run(ECHO, tool=lambda a: kestu.Reported({"ok": True}))
        self.assertEqual(result.outputs["reply"], {"ok": True})
        self.assertEqual(result.metrics["inputTokens"], 0)

    def test_a_coroutine_tool_in_the_sync_run(self):
        async def tool(argument):
            await asyncio.sleep(0)
            return {"async": True}

        self.assertEqual(kestu.run(ECHO, tool=tool).outputs["reply"], {"async": True})

    def test_research_brief_from_a_folder(self):
        result = kestu.run(RESEARCH, {"topic": "solar", "limit": 2}, tool=lambda a: RESEARCH_REPLY)
        self.assertEqual(result["summary"], "solar: 3 relevant sources, coverage is broad")
        self.assertEqual(result["count"], 3)
        self.assertIsInstance(result["count"], int)
        self.assertAlmostEqual(result["meanScore"], (0.91 + 0.78 + 0.64) / 3)
        self.assertEqual(result.calls[0]["arguments"], {"query": "solar", "limit": 2, "freshnessDays": 365})


class CheckTest(unittest.TestCase):
    def test_check_reports_inputs_outputs_and_types(self):
        program = kestu.check(RESEARCH)
        self.assertEqual(program.name, "research_brief")
        self.assertEqual([(i.name, i.type, i.default, i.required) for i in program.inputs],
                         [("topic", "Text", "solid-state batteries", False), ("limit", "Int", 5, False)])
        self.assertEqual(program.output_types(),
                         {"summary": "Text", "titles": "Text[]", "count": "Int", "meanScore": "Float?", "best": "Record"})

    def test_check_raises_the_first_diagnostic_with_its_location(self):
        broken = {"main.kestu": ECHO["main.kestu"].replace("ask({count: count", "ask({count: cuont")}
        with self.assertRaises(kestu.KestuError) as caught:
            kestu.check(broken)
        e = caught.exception
        self.assertEqual(e.phase, "compile")
        self.assertTrue(e.code.isupper())
        self.assertEqual(e.location["path"], "main.kestu")
        self.assertEqual(e.location["line"], 19)
        # run() reports the same diagnostic without starting the runner.
        with self.assertRaises(kestu.KestuError) as again:
            kestu.run(broken, tool=echo_tool)
        self.assertEqual((again.exception.code, again.exception.location["line"]), (e.code, 19))

    def test_the_project_is_the_entry_and_what_it_imports(self):
        main = ECHO["main.kestu"].replace("effect fn ask", 'import { twice } from "./lib/twice.kestu";\neffect fn ask')
        main = main.replace("output count\n", "output count\n  output doubled\n").replace(
            "  derive reply", "  derive doubled: Int = twice(count)\n  derive reply")
        files = {"main.kestu": main, "lib/twice.kestu": "fn twice(x: Int) -> Int {\n  return x * 2\n}\n"}
        junk = {".hidden/x.kestu": "not kestu {{", "unused.kestu": "nor this", "old/Bad Name.kestu": ""}
        with tempfile.TemporaryDirectory() as folder:
            for path, text in {**files, **junk}.items():
                os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
                with open(os.path.join(folder, path), "w", encoding="utf-8") as f:
                    f.write(text)
            for project in (folder, {**files, **junk}):
                with self.subTest(folder=isinstance(project, str)):
                    self.assertEqual(kestu.run(project, {"count": 4}, tool=echo_tool)["doubled"], 8)
                    request = json.loads(kestu.build_request(project, {"count": 4}))
                    self.assertEqual(sorted(request["sources"]), ["lib/twice.kestu", "main.kestu"])
                    self.assertEqual(kestu.check(project).files, ["lib/twice.kestu", "main.kestu"])

    def test_a_project_mapping_needs_an_entry_when_there_is_no_main(self):
        with self.assertRaises(ValueError):
            kestu.check({"a.kestu": "", "b.kestu": ""})
        program = kestu.check({"echo.kestu": ECHO["main.kestu"]})
        self.assertEqual(program.name, "echo")


class CostBoundTest(unittest.TestCase):
    def test_the_bound_follows_the_reply_size_and_the_budget(self):
        roomy = kestu.cost_bound(RESEARCH, {"topic": "solar", "limit": 3}, reply_bytes=2000)
        self.assertFalse(roomy["canExceedBudget"])
        self.assertGreater(roomy["total"]["steps"], 0)
        tight = kestu.cost_bound(RESEARCH, {"limit": 3}, reply_bytes=2000, budget={"maxSteps": 500})
        self.assertTrue(tight["canExceedBudget"])
        self.assertEqual(tight["budget"]["maxSteps"], 500)
        self.assertGreater(kestu.cost_bound(RESEARCH)["total"]["steps"], roomy["total"]["steps"])
        # A bound of the echo program with a Truth list input given as Python values.
        self.assertIn("total", kestu.cost_bound(ECHO, {"flags": [True, None], "flag": False}))

    def test_a_reply_example_bounds_every_reply_of_its_shape(self):
        inputs = {"topic": "solar", "limit": 2}
        shaped = kestu.cost_bound(RESEARCH, inputs, reply_example=RESEARCH_REPLY)
        self.assertEqual(shaped["replyScale"], 1)
        self.assertLess(shaped["total"]["steps"], kestu.cost_bound(RESEARCH, inputs)["total"]["steps"])
        scaled = kestu.cost_bound(RESEARCH, inputs, reply_example=RESEARCH_REPLY, scale=2)
        self.assertGreater(scaled["total"]["steps"], shaped["total"]["steps"])
        # A budget at the bound is enough for the example and for a reply of
        # the same shape with twice the results under the scaled bound.
        doubled = dict(RESEARCH_REPLY, results=RESEARCH_REPLY["results"] * 2)
        for bound, reply, relevant in ((shaped, RESEARCH_REPLY, 3), (scaled, doubled, 6)):
            budget = {"maxSteps": bound["total"]["steps"], "maxOutputBytes": bound["total"]["outputBytes"]}
            result = kestu.run(RESEARCH, inputs, tool=lambda a, reply=reply: reply, budget=budget)
            self.assertEqual(result["count"], relevant)
        curve = shaped["curve"]
        self.assertEqual([p["replyBytes"] for p in curve["points"]], [1024, 4096, 16384, 65368])
        self.assertIn(curve["growth"], ["constant", "linear", "n log n", "quadratic"])
        with self.assertRaises(ValueError):
            kestu.cost_bound(RESEARCH, inputs, scale=2)

    def test_refused_inputs_and_compile_errors(self):
        with self.assertRaises(kestu.KestuError) as caught:
            kestu.cost_bound(RESEARCH, {"limit": "three"})
        self.assertEqual((caught.exception.code, caught.exception.phase), ("KESTU_INPUT", "cli"))
        self.assertIn("limit is Int", str(caught.exception))
        with self.assertRaises(kestu.KestuError):
            kestu.cost_bound({"main.kestu": "kestusky x {"})


class ProjectCasesTest(unittest.TestCase):
    def test_the_cases_of_a_project_run_and_a_failing_one_says_what_differs(self):
        doc = kestu.test(RESEARCH)
        self.assertTrue(doc["ok"])
        self.assertEqual(doc["failed"], 0)
        self.assertGreaterEqual(doc["passed"], 3)
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "main.kestu"), "w", encoding="utf-8") as f:
                f.write(ECHO["main.kestu"])
            os.mkdir(os.path.join(folder, "tests"))
            with open(os.path.join(folder, "tests", "count.json"), "w", encoding="utf-8") as f:
                json.dump({"reply": {}, "expect": {"outputs": {"nothing": 1}}}, f)
            doc = kestu.test(folder)
            self.assertEqual((doc["ok"], doc["passed"], doc["failed"]), (False, 0, 1))
            [case] = doc["cases"]
            self.assertEqual(case["name"], "count")
            self.assertFalse(case["passed"])
            self.assertTrue(case["differences"])
            self.assertEqual(kestu.test(folder, filter="other")["cases"], [])

    def test_a_project_that_does_not_compile_raises_its_diagnostic(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "main.kestu"), "w", encoding="utf-8") as f:
                f.write("kestusky m {\n  output nothing\n}\n")
            os.mkdir(os.path.join(folder, "tests"))
            with self.assertRaises(kestu.KestuError) as caught:
                kestu.test(folder)
            self.assertEqual(caught.exception.phase, "compile")


class ErrorResponseTest(unittest.TestCase):
    """Each error the runner answers becomes a KestuError with its code and phase."""

    def test_error_codes_and_phases(self):
        cases = [
            ("budget too small", {"budget": {"maxSteps": 3}}, "STEP_BUDGET", "runtime"),
            ("tool fails with a host code", {"tool": lambda a: (_ for _ in ()).throw(kestu.ToolError("AGENT_TIMEOUT"))},
             "AGENT_TIMEOUT", "runtime"),
            ("non-zero usage", {"tool": lambda a: kestu.Reported({}, {"inputTokens": 5, "outputTokens": 0, "reasoningTokens": 0})},
             "EXECUTION_FAILURE", "runtime"),
        ]
        for name, kwargs, code, phase in cases:
            with self.subTest(name):
                kwargs.setdefault("tool", echo_tool)
                with self.assertRaises(kestu.KestuError) as caught:
                    kestu.run(ECHO, **kwargs)
                self.assertEqual((caught.exception.code, caught.exception.phase), (code, phase))
                self.assertIn(code, str(caught.exception))
                self.assertTrue(caught.exception.response.endswith("\n"))

    def test_a_runtime_failure_carries_what_kestu_run_finds(self):
        source = (
            "effect fn ask(request: Record) -> Record {\n  return tools.call(request)\n}\n"
            "kestusky p {\n  use tools\n"
            "  derive answer: Record = ask({n: 1})\n"
            "  derive items: Record[] = readRecords(answer, \"items\")\n"
            "  derive third: Record = items |> at(2)\n"
            "  derive done: Truth = readTruth(answer, \"done\")\n"
            "  output third\n  output done\n}\n"
        )
        project = {"main.kestu": source}
        with self.assertRaises(kestu.KestuError) as caught:
            kestu.run(project, tool=lambda a: {"items": [{}, {}], "done": "yes"})
        e = caught.exception
        self.assertEqual((e.code, e.phase), ("ARRAY_INDEX", "runtime"))
        self.assertEqual(e.headline, "index 2 is past the end of `items` (2 items)")
        self.assertEqual(e.message, e.headline)
        self.assertEqual(e.runtime_message, "Индекс выходит за границы массива.")
        self.assertEqual(e.derive, "third")
        self.assertEqual(e.location, {"path": "main.kestu", "line": 8, "column": 35})
        self.assertEqual(e.operation, "the stage `at`")
        self.assertIn("index: 2; the list's length: 2", e.figures)
        self.assertTrue(e.help.startswith("check the length first"))
        text = str(e)
        for part in (e.headline, "in derive third", "runtime message: " + e.runtime_message, "help: " + e.help):
            self.assertIn(part, text)

        # A JSON boolean is never a Truth: the help names this package's option,
        # and with it the same reply runs.
        reply = {"items": [{}, {}, {"n": 3}], "done": True}
        with self.assertRaises(kestu.KestuError) as caught:
            kestu.run(project, tool=lambda a: reply)
        e = caught.exception
        self.assertEqual(e.headline, 'the tool\'s reply has the JSON boolean true under "done", where a Truth is read')
        self.assertIn("booleans_as_truth=True", e.help)
        result = kestu.run(project, tool=lambda a: reply, booleans_as_truth=True)
        self.assertEqual(result.outputs, {"third": {"n": 3}, "done": True})
        # Budget help names the request's member, not a command-line flag.
        with self.assertRaises(kestu.KestuError) as caught:
            kestu.run(project, tool=lambda a: reply, budget={"maxSteps": 4}, booleans_as_truth=True)
        self.assertTrue(caught.exception.help.startswith("raise budget.maxSteps"), caught.exception.help)

    def test_inputs_and_budgets_are_refused_before_the_runner_starts(self):
        # In the command line's words: the input or key, its type or range, the value given.
        cases = [
            ({"inputs": {"count": "three"}}, "KESTU_INPUT", 'count is Int, got the Text "three"', None),
            ({"inputs": {"count": 1.5}}, "KESTU_INPUT", "count is Int, got the Float 1.5", None),
            ({"inputs": {"label": 5}}, "KESTU_INPUT", "label is Text, got the Int 5", None),
            ({"inputs": {"flag": 1}}, "KESTU_INPUT", "flag is Truth, got the Int 1", None),
            ({"inputs": {"counts": [1, "2"]}}, "KESTU_INPUT", 'counts is Int[], got the Text "2" at item 2', None),
            ({"inputs": {"data": [1]}}, "KESTU_INPUT", "data is Record, got a list", None),
            ({"inputs": {"count": 10**400}}, "KESTU_INPUT", "count is Int, got the Int %d" % 10**400, None),
            ({"inputs": {"count": math.inf}}, "KESTU_INPUT", "count is Int, got the Float inf", None),
            ({"inputs": {"cuont": 1}}, "KESTU_INPUT", "the program declares no input cuont", "did you mean count?"),
            ({"inputs": {"zzzzzz": 1}}, "KESTU_INPUT", "the program declares no input zzzzzz", "its inputs are count, ratio"),
            ({"budget": {"maxSteps": 0}}, "KESTU_BUDGET", "maxSteps must be a whole number from 1 to 100000, got 0",
             "the runner only accepts limits at or below its own"),
            ({"budget": {"deadlineMs": 15001}}, "KESTU_BUDGET", "deadlineMs must be a whole number from 1 to 15000, got 15001", None),
            ({"budget": {"maxSteps": 10**400}}, "KESTU_BUDGET", "maxSteps must be a whole number from 1 to 100000, got %d" % 10**400, None),
            ({"budget": {"deadlineMs": math.nan}}, "KESTU_BUDGET", "deadlineMs must be a whole number from 1 to 15000, got nan", None),
            ({"budget": {"maxAdapterCalls": 2}}, "KESTU_BUDGET", "maxAdapterCalls must be 1, got 2", "exactly one tool call"),
            ({"budget": {"maxStep": 5}}, "KESTU_BUDGET", "unknown budget key maxStep", "did you mean maxSteps? the keys are"),
        ]
        for kwargs, code, message, help in cases:
            with self.subTest(message):
                with self.assertRaises(kestu.KestuError) as caught:
                    kestu.run(ECHO, tool=echo_tool, **kwargs)
                e = caught.exception
                self.assertEqual((e.code, e.phase, e.message), (code, "broker", message))
                self.assertIsNone(e.response)  # no runner was asked
                if help:
                    self.assertIn(help, e.help)
        required = {"main.kestu": ECHO["main.kestu"].replace("input count: Int = 0", "input count: Int")}
        with self.assertRaises(kestu.KestuError) as caught:
            kestu.run(required, {"label": "x"}, tool=echo_tool)
        self.assertEqual((caught.exception.code, caught.exception.message), ("KESTU_INPUT", "missing required input count (Int)"))
        self.assertIn("count", caught.exception.help)

    def test_a_profile_refusal_says_the_rule_and_how_to_meet_it(self):
        plain = {"main.kestu": "kestusky plain {\n  input a: Int = 1\n  output a\n}\n"}
        program = kestu.check(plain)
        self.assertFalse(program.accepted)
        self.assertIn("accepted=False", repr(program))
        self.assertIn("accepted=True", repr(kestu.check(ECHO)))
        with self.assertRaises(kestu.KestuError) as caught:
            kestu.run(plain)
        e = caught.exception
        self.assertEqual(e.code, "NATIVE_TARGET_BINDING")
        self.assertEqual((e.message, e.help), (program.rule, program.help))
        self.assertIn("effect fn", e.help)

    def test_a_tool_that_raises_fails_the_call_with_its_exception_kept(self):
        def tool(argument):
            raise ConnectionError("search service down")

        with self.assertRaises(kestu.KestuError) as caught:
            kestu.run(ECHO, tool=tool)
        e = caught.exception
        self.assertEqual((e.code, e.phase), ("MCP_RESULT", "runtime"))
        self.assertIsInstance(e.tool_error, ConnectionError)
        self.assertIn("search service down", str(e))

    def test_tool_results_that_cannot_be_sent_fail_the_call(self):
        for result in (["not", "a", "record"], "text", {"x": math.nan}, {"big": "x" * 70000}):
            with self.subTest(result=str(result)[:30]):
                with self.assertRaises(kestu.KestuError) as caught:
                    kestu.run(ECHO, tool=lambda a: result)
                self.assertEqual(caught.exception.code, "MCP_RESULT")
                self.assertIsInstance(caught.exception.tool_error, (TypeError, ValueError))
        # About 27 KB of short texts is past the frame in its tagged form: the
        # error gives both sizes and the limit.
        words = {"words": ["w%dxxxx" % (i % 10) for i in range(3000)]}
        with self.assertRaises(kestu.KestuError) as caught:
            kestu.run(ECHO, tool=lambda a: words)
        message = str(caught.exception.tool_error)
        self.assertRegex(message, r"^the tool's result is too large for the reply frame: \d+ bytes encoded \(the tagged value form; \d+ bytes as plain JSON\), the limit is 65536")
        encoded, plain = [int(n) for n in __import__("re").findall(r"\d+", message)[:2]]
        self.assertGreater(encoded, 65536)
        self.assertEqual(plain, len(json.dumps(words, separators=(",", ":"))))

    def test_no_tool_given(self):
        with self.assertRaises(kestu.KestuError) as caught:
            kestu.run(ECHO)
        self.assertEqual(caught.exception.code, "MCP_RESULT")
        self.assertIn("no tool", str(caught.exception.tool_error))

    def test_tool_error_codes_are_checked(self):
        with self.assertRaises(ValueError):
            kestu.ToolError("TIMEOUT")

    def test_the_runner_deadline_does_not_wait_for_a_hung_tool(self):
        release = threading.Event()
        finished = []

        def tool(argument):
            release.wait(20)
            finished.append(True)
            return {}

        try:
            with self.assertRaises(kestu.KestuError) as caught:
                kestu.run(ECHO, tool=tool, budget={"deadlineMs": 200})
            # The run ended while the tool was still waiting.
            self.assertEqual(finished, [])
            self.assertEqual(caught.exception.phase, "host")
        finally:
            release.set()


class RunnerFailureTest(unittest.TestCase):
    """A runner that dies, hangs or answers nonsense: a clear exception, no process left."""

    def run_with(self, script, **kwargs):
        path = fake_runner(script)
        try:
            return kestu.run(ECHO, tool=echo_tool, runner=path, **kwargs)
        finally:
            os.unlink(path)

    def test_failures(self):
        cases = [
            ("exits without a line", "cat >/dev/null; echo oops >&2; exit 3", kestu.RunnerCrashed, "status 3"),
            ("killed by a signal", "kill -9 $$", kestu.RunnerCrashed, "signal 9"),
            ("broken line", "cat >/dev/null; echo '{\"format\":'", kestu.ProtocolError, "not JSON"),
            ("no line feed", "cat >/dev/null; printf '%s' '{}'", kestu.ProtocolError, "not one line"),
            ("two lines", "cat >/dev/null; printf '{}\\n{}\\n'", kestu.ProtocolError, "not one line"),
            ("not a response", "cat >/dev/null; echo '[1]'", kestu.ProtocolError, "not a response"),
        ]
        for name, script, error, text in cases:
            with self.subTest(name):
                with self.assertRaises(error) as caught:
                    self.run_with(script)
                self.assertIsInstance(caught.exception, kestu.RunnerError)
                self.assertIn(text, str(caught.exception))
        with self.assertRaises(kestu.RunnerCrashed) as caught:
            self.run_with("cat >/dev/null; echo 'runner trouble' >&2; exit 1")
        self.assertIn("runner trouble", str(caught.exception))

    def test_a_flood_costs_no_more_than_what_is_kept(self):
        # The broker in a process of its own, so that its peak memory is its
        # own: a runner writing 400 MB to standard error (or to standard
        # output) before it exits. Python with the package takes about 25 MB;
        # standard output may hold its 16 MiB limit twice while it is decoded.
        probe = """
import json, resource, sys
sys.path.insert(0, %r)
import kestu
try:
    kestu.run({"main.kestu": sys.argv[2]}, runner=sys.argv[1])
except kestu.RunnerError as e:
    stderr = e.stderr or ""
    print(json.dumps([type(e).__name__, len(stderr), stderr[-8:].strip(), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]))
""" % os.path.dirname(HERE)
        floods = [
            ("stderr", "cat >/dev/null; head -c 400000000 /dev/zero >&2; echo the-end >&2; exit 1",
             "RunnerCrashed", 65536, "the-end", 48),
            ("stdout", "cat >/dev/null; head -c 400000000 /dev/zero", "ProtocolError", 0, "", 80),
        ]
        for name, script, error, kept, tail, peak_mib in floods:
            with self.subTest(name):
                path = fake_runner(script)
                try:
                    done = subprocess.run(
                        [sys.executable, "-c", probe, path, ECHO["main.kestu"]],
                        capture_output=True, text=True, timeout=120,
                    )
                finally:
                    os.unlink(path)
                kind, size, last, peak_kib = json.loads(done.stdout or "null") or [done.stderr, 0, "", 0]
                self.assertEqual((kind, size, last), (error, kept, tail))
                self.assertLess(peak_kib, peak_mib * 1024, "peak resident KiB")

    def test_a_hung_runner_is_killed_at_the_timeout(self):
        pid_file = tempfile.mktemp()
        try:
            with self.assertRaises(kestu.RunnerTimeout):
                self.run_with("echo $$ > %s; exec sleep 60" % pid_file, timeout=0.5)
            with open(pid_file) as f:
                pid = int(f.read())
            self.assertFalse(alive(pid))
        finally:
            if os.path.exists(pid_file):
                os.unlink(pid_file)

    def test_a_missing_runner(self):
        with self.assertRaises(kestu.RunnerNotFound):
            kestu.run(ECHO, runner="/nonexistent/kestu-runner")
        saved = os.environ.get("KESTU_RUNNER")
        os.environ["KESTU_RUNNER"] = "/nonexistent/kestu-runner"
        try:
            with self.assertRaises(kestu.RunnerNotFound) as caught:
                kestu.run(ECHO)
            self.assertIn("KESTU_RUNNER", str(caught.exception))
        finally:
            if saved is None:
                del os.environ["KESTU_RUNNER"]
            else:
                os.environ["KESTU_RUNNER"] = saved


class AsyncTest(unittest.TestCase):
    def test_run_async_with_coroutine_tools_runs_concurrently(self):
        async def main():
            loop_thread = threading.get_ident()
            seen = []

            async def tool(argument):
                seen.append(threading.get_ident() == loop_thread)
                await asyncio.sleep(0.05)
                return {"label": argument["label"]}

            results = await asyncio.gather(*(kestu.run_async(ECHO, {"label": str(i)}, tool=tool) for i in range(4)))
            return [r.outputs["reply"]["label"] for r in results], seen

        labels, seen = asyncio.run(main())
        self.assertEqual(labels, ["0", "1", "2", "3"])
        self.assertEqual(seen, [True] * 4)  # the coroutines ran on the caller's loop

    def test_cancelling_the_task_stops_the_runner(self):
        pid_file = tempfile.mktemp()
        path = fake_runner("echo $$ > %s; exec sleep 60" % pid_file)

        async def main():
            task = asyncio.ensure_future(kestu.run_async(ECHO, tool=echo_tool, runner=path))
            for _ in range(200):
                if os.path.exists(pid_file) and os.path.getsize(pid_file):
                    break
                await asyncio.sleep(0.02)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task

        try:
            asyncio.run(main())
            with open(pid_file) as f:
                pid = int(f.read())
            for _ in range(100):
                if not alive(pid):
                    break
                time.sleep(0.02)
            self.assertFalse(alive(pid))
        finally:
            os.unlink(path)
            if os.path.exists(pid_file):
                os.unlink(pid_file)


class PoolTest(unittest.TestCase):
    def test_the_pool_runs_up_to_max_workers_at_once_and_no_more(self):
        lock = threading.Lock()
        active = [0]
        peak = [0]
        # Three calls must meet at the barrier: the pool really runs three at once.
        barrier = threading.Barrier(3, timeout=10)

        def tool(argument):
            with lock:
                active[0] += 1
                peak[0] = max(peak[0], active[0])
            try:
                barrier.wait()
                return {"label": argument["label"]}
            finally:
                with lock:
                    active[0] -= 1

        with kestu.Pool(max_workers=3) as pool:
            futures = [pool.submit(ECHO, {"label": str(i)}, tool=tool) for i in range(6)]
            labels = [f.result().outputs["reply"]["label"] for f in futures]
        self.assertEqual(labels, [str(i) for i in range(6)])
        self.assertEqual(peak[0], 3)

    def test_pool_errors_arrive_through_the_future(self):
        with kestu.Pool(max_workers=2) as pool:
            ok = pool.submit(ECHO, {"count": 1}, tool=echo_tool)
            bad = pool.submit(ECHO, {"count": "one"}, tool=echo_tool)
            self.assertEqual(ok.result().outputs["count"], 1)
            with self.assertRaises(kestu.KestuError):
                bad.result()
            self.assertEqual(asyncio.run(pool.run_async(ECHO, {"count": 2}, tool=echo_tool)).outputs["count"], 2)


class ExplanationTest(unittest.TestCase):
    CATALOGUE = os.path.join(REPO, "docs", "errors.md")

    def test_catalogue_entries_parse(self):
        from kestu._catalogue import _parse_catalogue

        text = "# Errors\n\nintro\n\n## ONE_CODE\n\nFirst paragraph\nspans lines.\n\nPhase: compile\n\n```kestu\n## not a heading\n```\n\n## TWO\nMeaning two.\n"
        entries = _parse_catalogue(text)
        self.assertEqual(sorted(entries), ["ONE_CODE", "TWO"])
        self.assertTrue(entries["ONE_CODE"].startswith("First paragraph\nspans lines."))
        self.assertIn("## not a heading", entries["ONE_CODE"])

    @unittest.skipUnless(os.path.isfile(CATALOGUE), "docs/errors.md is not in this tree yet")
    def test_errors_carry_the_catalogue_explanation(self):
        with open(self.CATALOGUE, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("## STEP_BUDGET", text)
        with self.assertRaises(kestu.KestuError) as caught:
            kestu.run(ECHO, budget={"maxSteps": 3}, tool=echo_tool)
        entry = text.split("## STEP_BUDGET", 1)[1].split("\n## ", 1)[0].strip()
        first = " ".join(l.strip() for l in entry.split("\n\n", 1)[0].splitlines())
        self.assertEqual(caught.exception.explanation, first)


class PackageTest(unittest.TestCase):
    def test_the_modules_import_one_way(self):
        # Each module's imports of the package's own modules, followed from
        # every module: none may come back round to where it started.
        import ast

        folder = os.path.dirname(kestu.__file__)
        imports = {}
        for name in os.listdir(folder):
            if not name.endswith(".py"):
                continue
            module = name[:-3]
            tree = ast.parse(open(os.path.join(folder, name), encoding="utf-8").read())
            found = set()
            for node in ast.walk(tree):
                if isinstance(node, ast.ImportFrom) and node.level == 1:
                    if node.module:
                        found.add(node.module)
                    else:
                        found.update(alias.name for alias in node.names)
            imports[module] = found & {n[:-3] for n in os.listdir(folder) if n.endswith(".py")}
        self.assertIn("errors", imports["_locate"])
        for start in imports:
            if start == "__init__":
                continue
            seen, pending = set(), list(imports[start])
            while pending:
                module = pending.pop()
                self.assertNotEqual(module, start, "%s imports itself round %s" % (start, sorted(seen)))
                if module not in seen:
                    seen.add(module)
                    pending.extend(imports.get(module, ()))

    def test_an_error_made_from_kestu_errors_alone_carries_its_explanation(self):
        # Importing kestu.errors on its own still loads the catalogue that
        # gives KestuError its explanation.
        code = (
            "import sys; sys.path.insert(0, %r)\n"
            "from kestu.errors import KestuError\n"
            "print(KestuError('STEP_BUDGET', 'run').explanation or '')\n" % os.path.dirname(HERE)
        )
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), kestu.short_explanation("STEP_BUDGET"))
        self.assertTrue(done.stdout.strip())


class InstallTest(unittest.TestCase):
    def test_pip_installs_offline_and_the_example_runs_from_the_install(self):
        target = tempfile.mkdtemp(prefix="kestu-pip-")
        try:
            pip = subprocess.run(
                [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                 "--target", target, os.path.join(REPO, "python")],
                capture_output=True, text=True, timeout=120,
            )
            if pip.returncode != 0 and "No module named pip" in pip.stderr:
                self.skipTest("this interpreter has no pip")
            self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)
            env = dict(os.environ, PYTHONPATH=target)
            example = os.path.join(REPO, "python", "examples", "research_brief.py")
            done = subprocess.run([sys.executable, example], capture_output=True, text=True, cwd=target, env=env, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("solid-state batteries: 3 relevant sources, coverage is broad", done.stdout)
            where = subprocess.run([sys.executable, "-c", "import kestu; print(kestu.__file__)"],
                                   capture_output=True, text=True, cwd=target, env=env)
            self.assertTrue(where.stdout.startswith(target), where.stdout + where.stderr)
            shipped = os.path.join(target, "kestu", "data", "errors.md")
            self.assertEqual(os.path.isfile(shipped), os.path.isfile(ExplanationTest.CATALOGUE))
        finally:
            subprocess.run(["rm", "-rf", target])


if __name__ == "__main__":
    unittest.main()
