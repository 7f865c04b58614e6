"""The modules `kestu types --lang py` writes: they import, their TypedDicts
have the program's keys and types, and ``run(..., outputs=...)`` takes them
(refusing one that does not match the program)."""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import typing
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import kestu  # noqa: E402

REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("KESTU_RUNNER", os.path.join(REPO, "build", "bin", "kestu-runner"))
os.environ.setdefault("KESTU_CLI", os.path.join(os.path.dirname(os.environ["KESTU_RUNNER"]), "kestu"))
EXAMPLES = [os.path.join(REPO, "examples", n) for n in ("research-brief", "release-notes", "support-triage")]
ECHO = os.path.join(REPO, "tests", "data", "broker-echo.kestu")

# A declared type as Python sees an output of it.
BASES = {"Int": int, "Float": float, "Text": str, "Truth": typing.Optional[bool], "Record": typing.Dict[str, typing.Any]}


def output_type(kestu_type):
    optional = kestu_type.endswith("?")
    plain = kestu_type[:-1] if optional else kestu_type
    if plain.endswith("[]"):
        t = typing.List[BASES[plain[:-2]]]
    else:
        t = BASES[plain]
    return typing.Optional[t] if optional else t


def _has_mypy(python):
    return os.path.exists(python) and subprocess.run([python, "-m", "mypy", "--version"], capture_output=True).returncode == 0


def generated(project, folder, name):
    path = os.path.join(folder, name + ".py")
    subprocess.run([os.environ["KESTU_CLI"], "types", project, "--lang", "py", "--out", path], check=True)
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class GeneratedTypesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kestu-types-")
        self.echo = os.path.join(self.folder, "echo")
        os.makedirs(self.echo)
        with open(ECHO, encoding="utf-8") as f, open(os.path.join(self.echo, "main.kestu"), "w", encoding="utf-8") as out:
            out.write(f.read())

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_the_modules_keys_and_types_are_the_programs(self):
        for i, project in enumerate(EXAMPLES + [self.echo]):
            with self.subTest(project=os.path.basename(project)):
                program = kestu.check(project)
                module = generated(project, self.folder, "types%d" % i)
                inputs, outputs = module.Inputs, module.Outputs
                self.assertEqual(set(inputs.__required_keys__), {i.name for i in program.inputs if i.required})
                self.assertEqual(set(inputs.__optional_keys__), {i.name for i in program.inputs if not i.required})
                self.assertEqual(set(outputs.__required_keys__), {o.name for o in program.outputs})
                self.assertEqual(typing.get_type_hints(outputs), {o.name: output_type(o.type) for o in program.outputs})
                # The recorded reply has every field the Reply type requires.
                reply_file = os.path.join(project, "tool-reply.json")
                if os.path.exists(reply_file):
                    with open(reply_file, encoding="utf-8") as f:
                        reply = json.load(f)
                    self.assertLessEqual(set(module.Reply.__required_keys__), set(reply))

    def test_the_reply_type_names_the_fields_the_program_reads(self):
        module = generated(EXAMPLES[0], self.folder, "brief")
        hints = typing.get_type_hints(module.Reply)
        item = typing.get_args(hints["results"])[0]
        self.assertEqual(typing.get_type_hints(item), {"score": float, "title": str, "url": str})

    def test_run_takes_the_outputs_typeddict_and_refuses_a_stale_one(self):
        module = generated(EXAMPLES[0], self.folder, "brief")
        with open(os.path.join(EXAMPLES[0], "tool-reply.json"), encoding="utf-8") as f:
            reply = json.load(f)
        result = kestu.run(EXAMPLES[0], {"topic": "solar"}, tool=lambda call: reply, outputs=module.Outputs)
        self.assertTrue(result.outputs["summary"].startswith("solar: 3 relevant sources"))
        Stale = typing.TypedDict("Stale", {"summary": str, "sumary": str})
        calls = []
        with self.assertRaises(TypeError) as caught:
            kestu.run(EXAMPLES[0], tool=lambda call: calls.append(call) or reply, outputs=Stale)
        self.assertIn("lacks best, count, meanScore, titles", str(caught.exception))
        self.assertIn("has sumary, which the program does not output", str(caught.exception))
        self.assertEqual(calls, [])

    def test_the_readme_snippet_runs_with_the_module_kestu_types_writes(self):
        with open(os.path.join(REPO, "python", "README.md"), encoding="utf-8") as f:
            blocks = [b.split("\n```")[0] for b in f.read().split("```python\n")[1:]]
        block = next(b for b in blocks if "import research_brief" in b)
        subprocess.run(
            [os.environ["KESTU_CLI"], "types", EXAMPLES[0], "--lang", "py", "--out", os.path.join(self.folder, "research_brief.py")],
            check=True,
        )
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([self.folder, os.path.join(REPO, "python")]))
        done = subprocess.run([sys.executable, "-c", block], cwd=REPO, env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith("solar: 1 relevant sources"), done.stdout)

    def test_a_type_checker_sees_the_typeddict_through_run(self):
        mypy = next((p for p in (sys.executable, "/usr/bin/python3") if _has_mypy(p)), None)
        if mypy is None:
            self.skipTest("mypy is not installed (make deps installs python3-mypy)")
        generated(EXAMPLES[0], self.folder, "research_brief")
        program = os.path.join(self.folder, "use.py")
        lines = [
            "import kestu",
            "import research_brief",
            'result = kestu.run("examples/research-brief", {"topic": "solar"}, outputs=research_brief.Outputs)',
            'summary: str = result.outputs["summary"]',
            'mean: "float | None" = result.outputs["meanScore"]',
            'wrong: int = result.outputs["summary"]',
            'misspelt = result.outputs["summry"]',
            'untyped: int = kestu.run("examples/research-brief").outputs["summary"]',
            'inputs: research_brief.Inputs = {"topic": "solar", "limit": "three"}',
        ]
        with open(program, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        env = dict(os.environ, MYPYPATH=os.pathsep.join([self.folder, os.path.join(REPO, "python")]))
        done = subprocess.run(
            [mypy, "-m", "mypy", "--no-error-summary", "--cache-dir", os.path.join(self.folder, ".mypy"), program],
            env=env, capture_output=True, text=True,
        )
        errors = sorted(int(line.split(":")[1]) for line in done.stdout.splitlines() if ": error:" in line)
        # The wrong type, the misspelt output and the wrong input; nothing else.
        self.assertEqual(errors, [6, 7, 9], done.stdout + done.stderr)
        package = subprocess.run(
            [mypy, "-m", "mypy", "--no-error-summary", "--cache-dir", os.path.join(self.folder, ".mypy"), os.path.join(REPO, "python", "kestu")],
            capture_output=True, text=True,
        )
        self.assertEqual(package.stdout, "", "the package itself type-checks")

    def test_the_program_text_never_becomes_code(self):
        # The leading comment ends the docstring and runs code when written as
        # it stands; two reply fields whose names give one TypedDict name.
        project = os.path.join(self.folder, "hostile")
        os.makedirs(project)
        comment = 'Ends """; INJECTED = 1; """ and \\x escapes \\N{x}'
        source = (
            "// " + comment + "\n"
            "effect fn ask(request: Record) -> Record {\n  return tools.call(request)\n}\n\n"
            "kestusky hostile {\n  use tools\n"
            '  derive reply: Record = ask({tool: "t", arguments: {}})\n'
            '  derive a: Text = readText(readRecord(reply, "a_b"), "x")\n'
            '  derive b: Int = readInt(readRecord(reply, "aB"), "y")\n'
            "  output a\n  output b\n}\n"
        )
        with open(os.path.join(project, "main.kestu"), "w", encoding="utf-8") as f:
            f.write(source)
        module = generated(project, self.folder, "hostile")
        self.assertFalse(hasattr(module, "INJECTED"))
        self.assertIn(comment, module.__doc__)
        fields = {key: typing.get_type_hints(t) for key, t in typing.get_type_hints(module.Reply).items()}
        self.assertEqual(fields, {"a_b": {"x": str}, "aB": {"y": int}})

    def test_the_package_ships_its_typing_marker(self):
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(kestu.__file__), "py.typed")))


if __name__ == "__main__":
    unittest.main()
