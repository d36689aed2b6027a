#!/usr/bin/env bash
# Times whole `migrate save` and `migrate restore` runs on a generated
# database of N warning groups (one occurrence, one active review and one
# comment each), beside a throwaway PostgreSQL cluster (scripts/with-pg)
# loaded with the test fixture schema (tests/support/pg_schema.sql):
#   bench/migrate_process.sh [-r RUNS] [N...]      (default: -r 3 100000)
# Per size it prints the median over RUNS of the wall time, the CPU time and
# the peak RSS of a save into a new folder, of a forced and of a merge save
# over it (each written beside the folder and exchanged with it), then of a
# restore of that folder after every review and comment was deleted (all
# that a migration may lose).
# REVIEWER_BIN picks the binary (bench/process_setup.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${REVIEWER_TEST_PG_URL:-}" ]; then
  exec "$root/scripts/with-pg" "$0" "$@"
fi
source "$root/bench/process_setup.sh" 100000 -- "$@"
admin=$REVIEWER_TEST_PG_URL
url=${admin/\/postgres\?//rv_migrate_bench?}
container=00000000-0000-4000-8000-000000000001
export PGOPTIONS=--client-min-messages=warning

# Runs the command, appending "wall cpu peak_kib" to the file $1.
timed() {
  local out=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$work/stdout" 2>"$work/stderr" || {
    cat "$work/stderr" >&2
    exit 1
  }
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/time" >>"$out"
}

report() {
  local what=$1 file=$2
  printf '%-8s wall %6.2f s  cpu %6.2f s  peak RSS %6.0f MiB\n' "$what" \
    "$(cut -d' ' -f1 "$file" | median)" "$(cut -d' ' -f2 "$file" | median)" \
    "$(cut -d' ' -f3 "$file" | median | awk '{print $1 / 1024}')"
}

for n in "${sizes[@]}"; do
  rm -f "$work/save" "$work/force" "$work/merge" "$work/restore"
  for ((run = 0; run < runs; run++)); do
    psql -q "$admin" -c "DROP DATABASE IF EXISTS rv_migrate_bench" -c "CREATE DATABASE rv_migrate_bench"
    psql -q "$url" -v ON_ERROR_STOP=1 -f "$root/tests/support/pg_schema.sql" >/dev/null
    psql -q "$url" -v ON_ERROR_STOP=1 <<SQL
INSERT INTO snapshots (id, container, name, create_ts, created_by)
  VALUES ('bulk', '$container', 'bulk', '2024-03-01', 'seed');
INSERT INTO marker_occurrences (id, snapshot_id, invariant, marker_id)
  SELECT 'occ-' || g, 'bulk', 'inv-' || g, 'marker' FROM generate_series(1, $n) g;
INSERT INTO group_review (group_ref, container, created_from, status, is_active, create_ts)
  SELECT 'inv-' || g, '$container', 'bulk', 'Confirmed', true,
         '2024-03-01'::timestamptz + g * interval '1 second' FROM generate_series(1, $n) g;
INSERT INTO comments (id, ref, comment, create_ts)
  SELECT 'c-' || g, 'occ-' || g, 'text ' || g, now() FROM generate_series(1, $n) g;
VACUUM ANALYZE;
SQL
    rm -rf "$work/store"
    timed "$work/save" "$bin" migrate save --pg "$url" "$work/store"
    timed "$work/force" "$bin" migrate save --force --pg "$url" "$work/store"
    timed "$work/merge" "$bin" migrate save --merge --pg "$url" "$work/store"
    psql -q "$url" -c "DELETE FROM group_review; DELETE FROM comments" -c "VACUUM ANALYZE"
    timed "$work/restore" "$bin" migrate restore --pg "$url" "$work/store"
    grep -q "Restored $n reviews and $n comments" "$work/stderr" || {
      echo "restore did not restore $n reviews and $n comments:" >&2
      tail -3 "$work/stderr" >&2
      exit 1
    }
  done
  echo "== $n warning groups, median of $runs"
  report save "$work/save"
  report force "$work/force"
  report merge "$work/merge"
  report restore "$work/restore"
done
