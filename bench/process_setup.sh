# Sourced by the process benchmarks, after they set `root`:
#   source "$root/bench/process_setup.sh" DEFAULT_SIZE... -- "$@"
# Sets `bin` ($REVIEWER_BIN, else the release build of bench/run in
# build-bench/, else build/, so that two builds can be compared), `runs`
# (-r RUNS, default 3), `sizes` (the remaining arguments, else the defaults)
# and `work` (a folder removed on exit, HOME below it), and defines `median`.
bin=${REVIEWER_BIN:-$root/build-bench/src/cli/reviewer}
[ -x "$bin" ] || bin=$root/build/src/cli/reviewer
default_sizes=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  default_sizes+=("$1")
  shift
done
[ $# -gt 0 ] && shift
runs=3
if [ "${1:-}" = "-r" ]; then
  runs=$2
  shift 2
fi
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=("${default_sizes[@]}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME"

# The median of the numbers on standard input.
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
