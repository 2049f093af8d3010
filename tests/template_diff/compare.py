#!/usr/bin/env python3
"""Runs --format templates through the plug-in's engine (the driver) and through
the reference libraries (reference/, built with `go`) on the same rows, and
reports every case where the two differ in output or error class, and those
that differ only in the error text.

  compare.py --driver BUILD/tests/template_diff/cr_template_diff CASES.jsonl ...
  compare.py --driver ... --generate 8000 --seed 1      # generated templates
  compare.py --driver ... --generate 8000 --found NEW.jsonl   # keep the differences

Exit status: 0 when nothing differs, 1 on a difference, 77 when `go` is missing.
"""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEPTH = b"exceeded maximum template depth"
sys.path.insert(0, HERE)
import generate  # noqa: E402


def build_reference(out_dir):
    go = shutil.which("go")
    if not go:
        print("compare: `go` is not installed (scripts/bootstrap.sh installs golang-go)", file=sys.stderr)
        sys.exit(77)
    binary = os.path.join(out_dir, "template_diff_reference")
    env = dict(os.environ)
    if not env.get("HOME") and not env.get("GOCACHE"):
        env["GOCACHE"] = os.path.join(out_dir, "go-cache")
    env["GOFLAGS"] = "-buildvcs=false -mod=mod"
    env["GO111MODULE"] = "on"
    env["GOPROXY"] = "off"
    subprocess.run([go, "build", "-o", binary, "."], cwd=os.path.join(HERE, "reference"), env=env, check=True)
    return binary


def run(program, cases):
    text = "".join(json.dumps(c, ensure_ascii=False) + "\n" for c in cases)
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    proc = subprocess.run([program], input=text.encode(), stdout=subprocess.PIPE, env=env, check=True)
    results = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    if len(results) != len(cases):
        raise SystemExit(f"compare: {program} answered {len(results)} of {len(cases)} cases")
    return results


def decoded(result):
    rows = [base64.b64decode(r) if r else b"" for r in (result.get("rows") or [])]
    err = base64.b64decode(result["err"]) if result.get("err") else b""
    return result["class"], rows, err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--work", help="folder for the reference build (default: a temporary one)")
    ap.add_argument("--generate", type=int, default=0, help="this many generated templates")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--found", help="append the cases that differ here (JSON lines)")
    ap.add_argument("--show", type=int, default=20, help="differences to print")
    ap.add_argument("cases", nargs="*")
    args = ap.parse_args()

    cases = []
    for path in args.cases:
        with open(path, encoding="utf-8") as f:
            cases += [json.loads(line) for line in f if line.strip()]
    if args.generate:
        cases += generate.cases(args.generate, args.seed)

    work = args.work or tempfile.mkdtemp(prefix="cr-template-diff-")
    os.makedirs(work, exist_ok=True)
    reference = build_reference(work)
    ours, theirs = [], []
    for start in range(0, len(cases), 5000):
        batch = cases[start:start + 5000]
        ours += run(args.driver, batch)
        theirs += run(reference, batch)

    differ, text_only, shown, known = [], 0, 0, 0
    for case, a, b in zip(cases, ours, theirs):
        ca, ra, ea = decoded(a)
        cb, rb, eb = decoded(b)
        if ca == cb == "exec" and DEPTH in ea and DEPTH in eb:
            # Templates calling themselves stop at a smaller depth (README, "Templates").
            known += 1
            continue
        if ca != cb or ra != rb:
            differ.append(case)
            if shown < args.show:
                shown += 1
                print(f"DIFFERS {case['k']} {json.dumps(case['t'], ensure_ascii=False)}")
                print(f"   plug-in: {ca} {ra!r} {ea.decode(errors='replace')!r}")
                print(f"   go:      {cb} {rb!r} {eb.decode(errors='replace')!r}")
        elif ea != eb:
            text_only += 1
            differ.append(case)
            if shown < args.show:
                shown += 1
                print(f"ERROR TEXT {case['k']} {json.dumps(case['t'], ensure_ascii=False)}")
                print(f"   plug-in: {ea.decode(errors='replace')!r}")
                print(f"   go:      {eb.decode(errors='replace')!r}")
    if args.found and differ:
        with open(args.found, "a", encoding="utf-8") as f:
            for c in differ:
                f.write(json.dumps(c, ensure_ascii=False) + "\n")
    print(f"{len(cases)} templates run: {len(differ) - text_only} differ in output or error class, "
          f"{text_only} only in the error text ({known} stopped by the smaller template depth)")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
