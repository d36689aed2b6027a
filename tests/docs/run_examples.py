#!/usr/bin/env python3
"""Runs the command lines that the README and the pages of docs/ mark to run.

A fenced block right after a line `<!-- run -->` is a shell block to run: its
text goes to bash (`set -euo pipefail`), in a scratch folder that holds a copy
of examples/, with the built reviewer first on PATH and at
build/src/cli/reviewer, so that a page's commands run as written from the top
of the source tree. The blocks of one page run one after the other in one
scratch folder (a later block may read what an earlier one wrote); each page
gets a folder of its own. A fenced block right after a line `<!-- output -->`
is what the run block before it prints on standard output, byte for byte.

The runs are offline and independent of the caller's environment: the child
gets PATH, HOME and TMPDIR inside the scratch folder and LANG=C.UTF-8, and
nothing else. A block that exits with a status other than 0, or prints other
than its output block says, fails the test, and so does a marker that is not
followed by a fenced block.

Usage: run_examples.py --reviewer BINARY --source SOURCE_DIR
       run_examples.py --reviewer BINARY --self-test
"""

import argparse
import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

RUN_MARK = "<!-- run -->"
OUTPUT_MARK = "<!-- output -->"
SHELLS = ("sh", "bash", "shell")
TIMEOUT_S = 120


@dataclasses.dataclass
class Block:
    doc: str
    line: int  # of the opening fence, counted from 1
    script: str
    expected: str | None = None  # the output block, when one follows


class MarkError(Exception):
    pass


def fenced_block(lines, start, doc):
    """The info string and the text of the fenced block whose opening fence
    is lines[start], and the index of the line after its closing fence."""
    fence = lines[start].strip()
    if not fence.startswith("```"):
        raise MarkError(f"{doc}:{start + 1}: a marker must be followed by a fenced block")
    body = []
    for i in range(start + 1, len(lines)):
        if lines[i].strip() == "```":
            return fence[3:].strip(), "".join(body), i + 1
        body.append(lines[i])
    raise MarkError(f"{doc}:{start + 1}: the fenced block is not closed")


def marked_blocks(text, doc):
    """The run blocks of a page, each with the output block that follows it."""
    lines = text.splitlines(keepends=True)
    blocks = []
    i = 0
    while i < len(lines):
        mark = lines[i].strip()
        if mark not in (RUN_MARK, OUTPUT_MARK):
            i += 1
            continue
        info, body, after = fenced_block(lines, i + 1, doc)
        if mark == RUN_MARK:
            if info not in SHELLS:
                raise MarkError(f"{doc}:{i + 2}: a run block must be a fenced sh block")
            blocks.append(Block(doc=doc, line=i + 2, script=body))
        else:
            if not blocks or blocks[-1].expected is not None:
                raise MarkError(f"{doc}:{i + 2}: an output block must follow a run block")
            blocks[-1].expected = body
        i = after
    return blocks


def scratch_folder(examples, reviewer):
    base = os.environ.get("TMPDIR") or "/tmp"
    root = pathlib.Path(tempfile.mkdtemp(prefix="rv-docs-", dir=os.path.abspath(base)))
    if examples is not None:
        shutil.copytree(examples, root / "examples")
    for link in (root / "bin" / "reviewer", root / "build" / "src" / "cli" / "reviewer"):
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(reviewer)
    (root / "home").mkdir()
    (root / "tmp").mkdir()
    return root


def bare_environment(root):
    return {
        "PATH": f"{root / 'bin'}:/usr/local/bin:/usr/bin:/bin",
        "HOME": str(root / "home"),
        "TMPDIR": str(root / "tmp"),
        "LANG": "C.UTF-8",
    }


def run_block(block, root):
    """None when the block ran as its page says, else what went wrong."""
    try:
        done = subprocess.run(
            ["bash", "--noprofile", "--norc", "-euo", "pipefail", "-c", block.script],
            cwd=root,
            env=bare_environment(root),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=TIMEOUT_S,
        )
    except subprocess.TimeoutExpired:
        return f"did not end within {TIMEOUT_S} s"
    out = done.stdout.decode("utf-8", "backslashreplace")
    err = done.stderr.decode("utf-8", "backslashreplace")
    if done.returncode != 0:
        return f"exit status {done.returncode}\n--- stderr:\n{err}--- stdout:\n{out}"
    if block.expected is not None and out != block.expected:
        return f"standard output differs\n--- expected:\n{block.expected}--- got:\n{out}"
    return None


def run_documents(docs, examples, reviewer, keep=False):
    """Runs every marked block of the pages; returns the failures' texts and
    the number of blocks run."""
    failures = []
    count = 0
    for doc, text in docs:
        try:
            blocks = marked_blocks(text, doc)
        except MarkError as e:
            failures.append(str(e))
            continue
        if not blocks:
            continue
        root = scratch_folder(examples, reviewer)
        try:
            for block in blocks:
                count += 1
                fault = run_block(block, root)
                if fault:
                    failures.append(f"{block.doc}:{block.line}: {fault}--- block:\n{block.script}")
        finally:
            if not keep:
                shutil.rmtree(root, ignore_errors=True)
    return failures, count


def source_documents(source):
    paths = [source / "README.md", source / "examples" / "README.md"]
    paths += sorted((source / "docs").glob("*.md"))
    return [(str(p.relative_to(source)), p.read_text(encoding="utf-8")) for p in paths if p.exists()]


def self_test(reviewer):
    """The runner's own cases: what must pass passes, what must fail fails."""
    ok = "<!-- run -->\n```sh\necho one\nreviewer --version >/dev/null\n```\n"
    cases = [
        ("a block that succeeds", ok, True),
        ("a block whose output is as written",
         ok + "<!-- output -->\n```text\none\n```\n", True),
        ("later blocks see what earlier ones wrote",
         "<!-- run -->\n```sh\necho x > f\n```\n\n<!-- run -->\n```sh\ntest -f f\n```\n", True),
        ("the environment is bare",
         "<!-- run -->\n```sh\ntest \"$LANG\" = C.UTF-8\ntest -z \"${LC_ALL:-}\"\n"
         "case $TMPDIR in \"$PWD\"/*) ;; *) exit 1 ;; esac\n```\n", True),
        ("an unmarked block is not run", "```sh\nfalse\n```\n", True),
        ("a failing command", "<!-- run -->\n```sh\ntrue\nfalse\ntrue\n```\n", False),
        ("a failing command inside a pipe", "<!-- run -->\n```sh\nfalse | cat\n```\n", False),
        ("an unknown command", "<!-- run -->\n```sh\nreviewer nosuch\n```\n", False),
        ("output that differs", ok + "<!-- output -->\n```text\ntwo\n```\n", False),
        ("a marker without a block", "<!-- run -->\ntext\n", False),
        ("a run block that is no shell block", "<!-- run -->\n```json\n{}\n```\n", False),
        ("an output block after no run block", "<!-- output -->\n```text\n```\n", False),
        ("an unclosed block", "<!-- run -->\n```sh\ntrue\n", False),
    ]
    wrong = []
    for name, text, passes in cases:
        failures, _ = run_documents([(name, text)], None, reviewer)
        if (not failures) != passes:
            wrong.append(f"{name}: expected to {'pass' if passes else 'fail'}; {failures}")
    for w in wrong:
        print(w, file=sys.stderr)
    print(f"{len(cases) - len(wrong)} of {len(cases)} runner cases as expected")
    return 1 if wrong else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reviewer", required=True, type=pathlib.Path)
    parser.add_argument("--source", type=pathlib.Path)
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folders")
    args = parser.parse_args()
    reviewer = args.reviewer.resolve()
    if not os.access(reviewer, os.X_OK):
        print(f"{reviewer} is not an executable file", file=sys.stderr)
        return 2
    if args.self_test:
        return self_test(reviewer)
    if args.source is None:
        parser.error("--source is needed")
    source = args.source.resolve()
    failures, count = run_documents(source_documents(source), source / "examples", reviewer,
                                    args.keep)
    for f in failures:
        print(f, file=sys.stderr)
    if count == 0:
        print("no block is marked to run: the markers are not found", file=sys.stderr)
        return 1
    print(f"{count} marked blocks run, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
