#!/usr/bin/env bash
# Times the whole replicate process on generated review files, once with
# the example rules and once with three rules, the last an `||` of location
# tests (moved or renamed):
#   bench/replicate_process.sh [N...]      (default: 10000 100000)
# Uses the release build of bench/run (build-bench/), else build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build-bench/src/cli/reviewer
[ -x "$bin" ] || bin=$root/build/src/cli/reviewer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/examples/rules.txt" "$work/rules.txt"
cat > "$work/rules_or.txt" <<'EOF'
unprocessed() && match_loc(warnclass, file, function, mtid)
;;
unprocessed() && match_inv()
;;
unprocessed() && triaged_v1() &&
(match_loc(warnclass, file, mtid, line) || match_loc(warnclass, function, mtid))
EOF
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)
for size in "${sizes[@]}"; do
    python3 "$root/bench/gen_reviews.py" "$size" "$work/$size"
    echo "== replicate $size triaged onto $(wc -l < "$work/$size/snapshot.json") snapshot reviews" \
         "($(du -h "$work/$size/triaged.json" | cut -f1) + $(du -h "$work/$size/snapshot.json" | cut -f1))"
    for rules in rules rules_or; do
        echo "-- $rules.txt"
        /usr/bin/time -f "wall %e s, user %U s, max RSS %M KB" "$bin" replicate \
          --file "$work/$size/triaged.json" --target-file "$work/$size/snapshot.json" \
          --rule "$work/$rules.txt" --journal "$work/$size/journal.json" \
          "$work/$size/result.json" 2> "$work/$size/log"
        grep -E "Performed|wall" "$work/$size/log" | sed 's/^.*info\t//'
    done
done
