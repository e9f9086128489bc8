"""Compares our formatter's output with the reference's, case by case."""
import json
import sys

ISOLATION = str.maketrans("", "", "\u2068\u2069")

cases = json.load(open(sys.argv[1]))["cases"]
ours = json.loads(open(sys.argv[2]).read())
ref = json.loads(open(sys.argv[3]).read())

failures = []
if ours["parse_errors"] != ref["parse_errors"]:
    failures.append(f"parse errors: ours {ours['parse_errors']}, reference {ref['parse_errors']}")
for case, a, b in zip(cases, ours["results"], ref["results"]):
    label = f"{case['locale']} {case['id']}{'.' + case['attr'] if 'attr' in case else ''} {case.get('args', {})}"
    if a is None or b is None:
        if a != b:
            failures.append(f"{label}: ours {a!r}, reference {b!r}")
        continue
    if case["mode"] == "text":
        a, b = a.translate(ISOLATION), b.translate(ISOLATION)
    if a != b:
        failures.append(f"{label}: ours {a!r}, reference {b!r}")
if len(ours["results"]) != len(cases) or len(ref["results"]) != len(cases):
    failures.append("result counts differ from the case count")

for f in failures:
    print("MISMATCH", f)
print(f"{len(cases) - len([f for f in failures if not f.startswith('parse')])} of {len(cases)} cases agree")
sys.exit(1 if failures else 0)
