#!/usr/bin/env bash
# Builds the benchmarks in Release (build/release), runs every benchmark program RUNS times (5 unless
# given), each run a fresh process, and prints one Markdown table: per figure the median and range
# (min-max) over the runs of the baseline, the product and their ratio (product / baseline), its goal
# and whether the median meets it. A goal of the form "ratio <= 2" or "product >= 95" is judged on
# the median; "-" means the figure has none.
#   scripts/bench.sh [RUNS]
# A program whose source names scripts/netns-run.sh needs the private network namespace with its own
# Avahi daemon and runs inside it. Each program prints one line per figure on standard output:
#   BENCH<TAB>figure<TAB>baseline or -<TAB>product<TAB>unit<TAB>goal
# A program that prints none is listed under the table. Everything else goes to bench.log. Each run
# gets its number in VYR_BENCH_RUN, so a program can alternate which side goes first.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${1:-5}
build=build/release
jobs=${VYR_BENCH_JOBS:-4}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_APPS=OFF >/dev/null
programs=()
for source in bench/*.cpp; do programs+=("$(basename "$source" .cpp)"); done
cmake --build "$build" -j "$jobs" --target "${programs[@]}" >/dev/null

results=$(mktemp)
log="$build/bench.log"
: >"$log"
trap 'rm -f "$results"' EXIT
silent=()
for name in "${programs[@]}"; do
  # Outside the namespace no program may reach an Avahi daemon through the system bus: its senders
  # would publish on the machine's own interfaces.
  command=(env DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vyr-bench "$build/bench/$name")
  if grep -q 'scripts/netns-run.sh' "bench/$name.cpp"; then command=(scripts/netns-run.sh "$build/bench/$name"); fi
  printed=0
  for ((run = 1; run <= runs; run++)); do
    echo "== $name run $run" >>"$log"
    # A program may alternate the side that goes first from run to run.
    if ! output=$(VYR_BENCH_RUN=$run "${command[@]}" 2>>"$log"); then echo "$name run $run failed (see $log)" >&2; fi
    lines=$(grep -P '^BENCH\t' <<<"$output" || true)
    [ -n "$lines" ] || continue
    printed=1
    sed "s/^BENCH\t/$run\t/" <<<"$lines" >>"$results"
  done
  [ "$printed" -eq 1 ] || silent+=("$name")
done

python3 - "$results" "$runs" <<'EOF'
import re
import sys
from statistics import median

path, runs = sys.argv[1], sys.argv[2]
figures = {}
for line in open(path, encoding="utf-8"):
    run, name, baseline, product, unit, goal = line.rstrip("\n").split("\t")
    entry = figures.setdefault(name, {"unit": unit, "goal": goal, "baseline": [], "product": [], "ratio": []})
    entry["product"].append(float(product))
    if baseline != "-":
        entry["baseline"].append(float(baseline))
        if float(baseline) != 0:
            entry["ratio"].append(float(product) / float(baseline))

def cell(values, unit=""):
    if not values:
        return "—"
    text = f"{median(values):.4g} ({min(values):.4g}–{max(values):.4g})"
    return f"{text} {unit}".rstrip()

def verdict(entry):
    goal = entry["goal"]
    if goal == "-":
        return "—"
    bound = re.fullmatch(r"(ratio|product) (<=|>=) ([-+0-9.eE]+)", goal)
    if not bound:
        return "not judged: the goal names no bound"
    values = entry["ratio" if bound[1] == "ratio" else "product"]
    if not values:
        return "not judged: no figure"
    value, limit = median(values), float(bound[3])
    return "met" if (value <= limit if bound[2] == "<=" else value >= limit) else "not met"

print(f"Median (min–max) of {runs} runs, each a fresh process.\n")
print("| figure | baseline | product | ratio (product / baseline) | goal | median meets it |")
print("|---|---|---|---|---|---|")
for name, entry in figures.items():
    goal = "—" if entry["goal"] == "-" else entry["goal"]
    print(f"| {name} | {cell(entry['baseline'], entry['unit'])} | {cell(entry['product'], entry['unit'])} "
          f"| {cell(entry['ratio'])} | {goal} | {verdict(entry)} |")
EOF
if [ ${#silent[@]} -gt 0 ]; then echo; echo "Printed no BENCH lines: ${silent[*]}"; fi
