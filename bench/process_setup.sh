# Sourced by the process benchmarks, after they set `root`:
#   source "$root/bench/process_setup.sh" DEFAULT_SIZE... -- "$@"
# Sets `bin` ($REVIEWER_BIN, so that two builds can be compared, else the
# release build of bench/run in build-bench/, else build/), `runs` (-r RUNS,
# default 3), `sizes` (the remaining arguments, else the defaults) and
# `work` (a folder removed on exit, HOME below it), and defines `median`.
# Refuses a REVIEWER_BIN that is not an executable file, and prints the
# binary it times with its version (and its tree's build type) first, so
# that every figure names what it measured.
if [ -n "${REVIEWER_BIN:-}" ]; then
  bin=$REVIEWER_BIN
  if [ ! -f "$bin" ] || [ ! -x "$bin" ]; then
    echo "REVIEWER_BIN=$bin is not an executable file" >&2
    exit 2
  fi
else
  bin=$root/build-bench/src/cli/reviewer
  [ -x "$bin" ] || bin=$root/build/src/cli/reviewer
  if [ ! -x "$bin" ]; then
    echo "no reviewer in build-bench/ (bench/run builds it) or build/; or set REVIEWER_BIN" >&2
    exit 2
  fi
fi
version=$("$bin" --version 2>&1) || {
  echo "$bin --version failed: $version" >&2
  exit 2
}
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$(dirname "$bin")/../../CMakeCache.txt" \
  2>/dev/null || true)
echo "== timing $(readlink -f "$bin"): $version${build_type:+ ($build_type build)}"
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
