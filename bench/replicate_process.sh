#!/usr/bin/env bash
# Times the whole replicate process on generated review files:
#   bench/replicate_process.sh [-r RUNS] [N...]      (default: -r 3 10000 100000)
# For each size it runs five rule files: two indexed example rules, those
# with an `||` of location tests (moved or renamed), rules on cut and
# stripped values with one-side filters, and rules the pair index cannot
# use, one on location values and one on cut values (full walks; only up to
# 10,000 reviews per side).
# Per rule file it prints the median over RUNS of the wall time, the user
# and system CPU time, the minor page faults, the peak RSS (also as a multiple of the input size) and the phase
# times read from the log's timestamps: load (start to "Processing"), engine
# ("2way mode" to "All reviews processed"), journal (to "Performed") and
# write (to the end).
# Then diff-review of the same lists (pairs within location groups).
# REVIEWER_BIN picks the binary (bench/process_setup.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/process_setup.sh" 10000 100000 -- "$@"
cat > "$work/indexed.txt" <<'EOF'
unprocessed() && match_loc(warnclass, file, function, mtid)
;;
unprocessed() && match_inv()
EOF
cat > "$work/or_keys.txt" <<'EOF'
unprocessed() && match_loc(warnclass, file, function, mtid)
;;
unprocessed() && match_inv()
;;
unprocessed() && triaged_v1() &&
(match_loc(warnclass, file, mtid, line) || match_loc(warnclass, function, mtid))
EOF
# Cut and stripped values and one-side filters (indexed by derived keys).
cat > "$work/cut_values.txt" <<'EOF'
unprocessed() && same_go_path() && match_loc(warnclass, mtid) && match_suffix_re(function, "^fn_[0-9]+_")
;;
unprocessed() && match_source_re(warnclass, "NULL") && match_go_path("^src/") &&
match_prefix_re(function, "_[0-9]+$") && match_target_range(1, 2000)
EOF
# `!` offers the index no test: the same pairs as the first rule, found by
# evaluating every pair.
cat > "$work/full_walk.txt" <<'EOF'
unprocessed() && triaged_v1() && !(!match_loc(warnclass, file, function, mtid))
EOF
# The same for cut and stripped values: each review's are derived once.
cat > "$work/full_walk_cut.txt" <<'EOF'
unprocessed() && !(!(same_go_path() && match_loc(warnclass, mtid) && match_suffix_re(function, "^fn_[0-9]+_")))
EOF
for size in "${sizes[@]}"; do
  data=$work/$size
  python3 "$root/bench/gen_reviews.py" "$size" "$data"
  input=$(($(stat -c %s "$data/triaged.json") + $(stat -c %s "$data/snapshot.json")))
  echo "== replicate $size triaged onto $(wc -l < "$data/snapshot.json") snapshot reviews" \
       "($((input / 1000000)) MB input), $(nproc) cores, median of $runs"
  for rules in indexed or_keys cut_values full_walk full_walk_cut; do
    [[ "$rules" != full_walk* ]] || [ "$size" -le 10000 ] || continue
    for ((run = 0; run < runs; ++run)); do
      # Each run writes new files: emptying the last run's outputs is the
      # file system's work (on ext4, freeing their blocks), not the tool's.
      rm -f "$work/journal.json" "$work/result.json"
      start=$(date +%s.%N)
      /usr/bin/time -o "$work/time" -f "%e %U %S %M %R" "$bin" replicate \
        --file "$data/triaged.json" --target-file "$data/snapshot.json" \
        --rule "$work/$rules.txt" --journal "$work/journal.json" \
        "$work/result.json" 2> "$work/log"
      end=$(date +%s.%N)
      echo "$start $end $(cat "$work/time") $(grep -c . "$work/journal.json")" >> "$work/$rules.runs"
      cp "$work/log" "$work/$rules.log.$run"
    done
    python3 - "$work" "$rules" "$runs" "$input" <<'EOF'
import datetime, statistics, sys
work, rules, runs, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def stamp(line):
    return datetime.datetime.strptime(line.split("\t")[0], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()
rows = []
for run, fields in enumerate(open(f"{work}/{rules}.runs").read().split("\n")[:runs]):
    start, end, wall, user, sys_, rss, faults, _ = fields.split()
    log = open(f"{work}/{rules}.log.{run}").read().splitlines()
    def at(text):
        return next(stamp(l) for l in log if text in l)
    updates = next(l for l in log if "Performed" in l).split("Performed ")[1].split()[0]
    rows.append(dict(wall=float(wall), user=float(user), sys=float(sys_), faults=int(faults),
                     rss=int(rss) * 1024,
                     load=at("Processing ") - float(start),
                     engine=at("All reviews processed") - at("2way mode"),
                     journal=at("Performed") - at("All reviews processed"),
                     write=float(end) - at("Performed"), updates=updates))
m = {k: statistics.median(r[k] for r in rows) for k in rows[0] if k != "updates"}
print(f"-- {rules}: wall {m['wall']:.2f} s, user {m['user']:.2f} s, sys {m['sys']:.2f} s,"
      f" {m['faults']:.0f} minor faults, peak RSS {m['rss'] / 2**20:.0f} MiB"
      f" ({m['rss'] / size:.1f}x input); load {m['load']:.2f} s, engine {m['engine']:.2f} s,"
      f" journal {m['journal']:.2f} s, write {m['write']:.2f} s; {rows[0]['updates']} updates")
EOF
  done
  # diff-review pairs within location groups (the indexed rules).
  for ((run = 0; run < runs; ++run)); do
    rm -f "$work/diff.json"
    /usr/bin/time -o "$work/time" -f "%e %U %S %M %R" "$bin" diff-review --v1 "$data/triaged.json" \
      --v2 "$data/snapshot.json" --rule "$work/or_keys.txt" "$work/diff.json" 2> "$work/log"
    cat "$work/time" >> "$work/diff.runs"
  done
  python3 - "$work/diff.runs" "$input" <<'EOF'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
wall = statistics.median(r[0] for r in rows)
user = statistics.median(r[1] for r in rows)
sys_ = statistics.median(r[2] for r in rows)
faults = statistics.median(r[4] for r in rows)
rss = statistics.median(r[3] for r in rows) * 1024
print(f"-- diff-review (or_keys, location groups): wall {wall:.2f} s, user {user:.2f} s,"
      f" sys {sys_:.2f} s, {faults:.0f} minor faults,"
      f" peak RSS {rss / 2**20:.0f} MiB ({rss / int(sys.argv[2]):.1f}x input)")
EOF
  rm -rf "$data" "$work"/*.runs "$work"/*.log.*
done
