#!/usr/bin/env python3
"""Writes a triaged branch and a later snapshot of it as review files.

    gen_reviews.py N OUT_DIR

OUT_DIR/triaged.json holds N warnings, three in four of them triaged with a
comment; OUT_DIR/snapshot.json holds the same code analysed later: most
warnings unchanged, some moved by a few lines, some with a new invariant, a
few new ones, all untriaged. Deterministic for a given N.
"""
import hashlib
import json
import os
import random
import sys

CLASSES = ["NULL_DEREF", "NULL_DEREF.RETURN", "BUFFER_OVERFLOW.INDEX", "RESOURCE_LEAK",
           "UNINIT.LOCAL", "DEAD_CODE.CONDITION", "INTEGER_OVERFLOW.SHIFT", "USE_AFTER_FREE"]
STATUSES = [("Confirmed", "Major", "Fix required"), ("False Positive", "Unspecified", "Ignore"),
            ("Won't fix", "Minor", "Ignore"), ("Confirmed", "Critical", "Fix submitted")]
DEFAULT = {"status": "Undecided", "severity": "Unspecified", "action": "Undecided"}


def inv(*parts):
    return hashlib.sha1("/".join(map(str, parts)).encode()).hexdigest()


def warning(rng, i):
    d = rng.randrange(max(1, i // 500 + 1) * 3 + 10)
    f = rng.randrange(60)
    return {
        "warnClass": rng.choice(CLASSES),
        "file": f"src/mod{d}/file{f}.c",
        "line": rng.randrange(1, 3000),
        "details": f"Value checked at line {rng.randrange(1, 3000)} is used unchecked",
        "mtid": rng.choice(["ret", "local", "index", "alloc"]),
        "function": f"fn_{d}_{f}_{rng.randrange(200)}",
        "tool": "core",
        "lang": "CXX",
    }


def line(invariant, ident, loc, markup, comment):
    review = {"invariant": invariant, "review_data": markup}
    if comment:
        review["comments"] = [{"text": comment, "create_ts": "2024-10-02T09:14:05Z",
                               "createdBy": "akoval"}]
    review["locations"] = [loc]
    review["id"] = str(ident)
    return json.dumps(review, separators=(",", ":"))


def main():
    n, out = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(n)
    os.makedirs(out, exist_ok=True)
    warnings = [warning(rng, i) for i in range(n)]
    with open(os.path.join(out, "triaged.json"), "w") as f:
        for i, w in enumerate(warnings):
            triaged = rng.randrange(4) != 0
            status, severity, action = rng.choice(STATUSES)
            markup = ({"status": status, "severity": severity, "action": action,
                       "create_ts": "2024-10-02T09:14:05Z", "created_by": "akoval"}
                      if triaged else DEFAULT)
            f.write(line(inv("w", i), i + 1, w, markup,
                         f"triaged as {status.lower()}" if triaged else None) + "\n")
    with open(os.path.join(out, "snapshot.json"), "w") as f:
        next_id = n + 1
        for i, w in enumerate(warnings):
            r = rng.randrange(100)
            if r < 3:
                continue  # fixed
            w = dict(w)
            invariant = inv("w", i)
            if r < 20:
                w["line"] = max(1, w["line"] + (rng.randrange(-40, 40) or 1))  # moved
            elif r < 25:
                invariant = inv("changed", i)  # same place, new invariant
            f.write(line(invariant, i + 1, w, DEFAULT, None) + "\n")
        for i in range(n // 20):  # new warnings
            f.write(line(inv("new", i), next_id, warning(rng, i), DEFAULT, None) + "\n")
            next_id += 1


if __name__ == "__main__":
    main()
