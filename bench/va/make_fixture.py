#!/usr/bin/env python3
"""Writes a cr-sandbox fixture: the built-in one plus the image bench/big:1 whose
report holds VULNS vulnerabilities with PACKAGES vulnerable packages in all.
Usage: make_fixture.py SANDBOX OUT [VULNS] [PACKAGES]"""
import json
import subprocess
import sys

sandbox, out = sys.argv[1], sys.argv[2]
vulns = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
packages = int(sys.argv[4]) if len(sys.argv) > 4 else 20000

fixture = json.loads(subprocess.run([sandbox, "--print-fixture"], check=True,
                                    capture_output=True, text=True).stdout)
account = fixture["accounts"][0]
account["namespaces"].append("bench")
per_vuln = packages // vulns
cves = []
for v in range(vulns):
    notices = []
    for n in range(2):
        pkgs = []
        for p in range(per_vuln // 2 if n == 0 else per_vuln - per_vuln // 2):
            name = f"lib-bench-{v}-{n}-{p}"
            pkgs.append({
                "package_name": name,
                "installed_version": "1.2.3-4",
                "fix_version": "1.2.3-5+deb10u1",
                "description": f"Support library number {p} of the benchmark image",
                "corrective_action": f"Upgrade {name} to at least version 1.2.3-5+deb10u1 "
                                     "from the security repository of the distribution",
            })
        notices.append({"notice_id": f"DSA-{9000 + v}-{n + 1}",
                        "notice": f"https://security.sandbox.example/DSA-{9000 + v}-{n + 1}",
                        "summary": "security update for the benchmark packages",
                        "vulnerable_packages": pkgs})
    cves.append({"cve_id": f"CVE-2026-{10000 + v}",
                 "summary": "A flaw in the request parser lets a remote peer <crash> the process & more.",
                 "security_notices": notices})
issues = [{"type": f"application_configuration:bench.setting_{i}",
           "description": "A configuration setting that weakens the image and that is described "
                          "at some length so that it needs wrapping.",
           "corrective_action": "Change the setting to its recommended value and rebuild the image.",
           "meta": {"file": f"/etc/bench/{i}.conf"}} for i in range(50)]
account["images"].append({"namespace": "bench", "repository": "big", "tags": ["1"],
                          "report": {"status": "FAIL", "scan_time": 1551791229,
                                     "vulnerabilities": cves, "configuration_issues": issues}})
with open(out, "w") as f:
    json.dump(fixture, f)
