#!/usr/bin/env bash
# Times whole `modify` runs on a review file whose lines do not parse:
#   bench/bad_lines_process.sh [-r RUNS] [N...]      (default: -r 3 2000000)
# For each N it writes a file of N lines that are not reviews (6 bytes each)
# and one of N - 1 good lines followed by a bad one, and prints for each the
# median over RUNS of the wall time and the peak RSS of the run, its exit
# status and its fatal message. The first failing line ends the run: with
# every line bad, the run costs what the first block of the file costs;
# with the bad line last, what reading the whole file does.
# REVIEWER_BIN picks the binary (bench/process_setup.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/process_setup.sh" 2000000 -- "$@"
echo 'match_inv()' > "$work/rules.txt"

for size in "${sizes[@]}"; do
  python3 - "$size" "$work" <<'EOF'
import sys
n, work = int(sys.argv[1]), sys.argv[2]
with open(f"{work}/all_bad.json", "w") as f:
    f.write("{bad}\n" * n)
with open(f"{work}/bad_last.json", "w") as f:
    f.writelines(f'{{"invariant":"inv-{i}","id":"{i}"}}\n' for i in range(1, n))
    f.write("{bad}\n")
EOF
  for file in all_bad bad_last; do
    : > "$work/runs"
    for ((run = 0; run < runs; ++run)); do
      status=0
      /usr/bin/time -o "$work/time" -f "%e %M" "$bin" modify --file "$work/$file.json" \
        --rule "$work/rules.txt" "$work/out.json" 2> "$work/log" || status=$?
      cat "$work/time" | tail -1 >> "$work/runs"
    done
    wall=$(cut -d' ' -f1 < "$work/runs" | median)
    rss=$(cut -d' ' -f2 < "$work/runs" | median)
    fatal=$(grep -o $'\tfatal\t.*' "$work/log" | cut -f3 | cut -c1-80)
    echo "-- $file, $size lines ($(($(stat -c %s "$work/$file.json") / 1000000)) MB):" \
         "wall $wall s, peak RSS $((rss / 1024)) MiB, exit $status: $fatal"
  done
done
