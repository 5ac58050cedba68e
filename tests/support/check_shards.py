#!/usr/bin/env python3
"""Checks how the build tree's test programs split into shards (zeb_add_gtest
SHARDS): each split program is registered as <name>/0 .. <name>/<n-1>, every
one running the same command with GTEST_TOTAL_SHARDS=n and its own
GTEST_SHARD_INDEX, so every case runs in exactly one of them.

  check_shards.py <ctest> <build dir>
"""
import json
import subprocess
import sys


def environment(test):
    env = {}
    for prop in test.get("properties", []):
        if prop["name"] == "ENVIRONMENT":
            for item in prop["value"]:
                key, _, value = item.partition("=")
                env[key] = value
    return env


def main():
    ctest, build = sys.argv[1], sys.argv[2]
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], check=True,
                             stdout=subprocess.PIPE, universal_newlines=True).stdout
    tests = json.loads(listing)["tests"]
    names = {t["name"] for t in tests}
    groups = {}
    for t in tests:
        # A name ending in /<digits> is a shard too, so a shard whose
        # settings were lost (it would run every case) is not missed.
        prefix, slash, index = t["name"].rpartition("/")
        if "GTEST_TOTAL_SHARDS" in environment(t) or (slash and index.isdigit()):
            groups.setdefault(prefix, []).append(t)

    errors = []
    for prefix, group in sorted(groups.items()):
        if prefix in names:
            errors.append("%s: run both whole and in shards" % prefix)
        totals = {environment(t).get("GTEST_TOTAL_SHARDS") for t in group}
        if None in totals:
            errors.append("%s: a shard without GTEST_TOTAL_SHARDS" % prefix)
            continue
        commands = {tuple(t.get("command", [])) for t in group}
        if len(totals) != 1 or len(commands) != 1:
            errors.append("%s: its shards differ in shard count or command" % prefix)
            continue
        total = int(totals.pop())
        indexes = sorted(int(environment(t).get("GTEST_SHARD_INDEX", "-1")) for t in group)
        if indexes != list(range(total)):
            errors.append("%s: shard indexes %s, not 0..%d" % (prefix, indexes, total - 1))
        for t in group:
            if t["name"] != "%s/%s" % (prefix, environment(t).get("GTEST_SHARD_INDEX")):
                errors.append("%s: its name does not give its shard index" % t["name"])
    for e in errors:
        print(e)
    print("%d programs run in shards" % len(groups))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
