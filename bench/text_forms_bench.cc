// Peak memory of the record layer's text forms reading one record.
//
// Each read runs in a child process of its own (fork), whose high-water
// mark of resident memory (wait4's ru_maxrss) less that of a child that
// reads an empty record's text of the same form is the read's own peak:
// what the parent already holds (the text among it) and what any read
// touches first (the allocator's first pages) count in neither. A child
// may take at most kChildAddressSpace of address space, so that a reader
// that would take many gigabytes fails there instead of taking the machine.
//
// BM_ReadManyKeys/<form>: a JSON column holding one object of 800,000
// keys with short texts (about 17 MB as YAML), read from the JSON and the
// YAML form. BM_ReadAliasLevels/<bytes>/<kind>: a YAML text of a node of
// about that many bytes (kind 0: a text; 1: a sequence of zeros, eight
// bytes a node) anchored and aliased through five levels of ten (111,111
// copies of it), which the reader refuses. BM_ReadFlowList/<where>: a JSON
// column holding a flow list of about 10 MB of zeros ("[0,0,...]"), as the
// column's value (where 0) or as the item of a block list under it (1),
// where the YAML library holds every token of the list until the line
// ends, since the list might yet be a key.
//
// Counters: text_MB, peak_MB, peak_per_text (peak / text), read (1 when the
// text was read, 0 when refused or failed at the limit). The time is that
// of the whole child, fork and exit included.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "server/db/startup.h"
#include "server/db/tables.h"
#include "server/db/text_forms.h"
#include "support/alias_levels.h"
#include "support/test_tables.h"

namespace {

using rv::db::TextForm;
using rv::db::test_tables::Gadget;

constexpr rlim_t kChildAddressSpace = rlim_t{6} << 30;

struct ChildRun {
  long max_rss_kib = 0;
  bool ok = false;
};

// Runs `work` in a child; whether it returned true, and the child's peak.
ChildRun InChild(const std::function<bool()>& work) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit{kChildAddressSpace, kChildAddressSpace};
    setrlimit(RLIMIT_AS, &limit);
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  ChildRun run;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return run;
  run.max_rss_kib = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

bool Reads(TextForm form, const std::string& text) {
  Gadget g;
  return static_cast<bool>(g.FromText(form, text));
}

void ReadInChildren(benchmark::State& state, TextForm form, const std::string& text) {
  ChildRun read;
  long base_kib = 0;
  const std::string empty = Gadget().ToText(form).value();
  for (auto _ : state) {
    base_kib = InChild([&] { return Reads(form, empty); }).max_rss_kib;
    read = InChild([&] { return Reads(form, text); });
  }
  const double peak = static_cast<double>(read.max_rss_kib - base_kib) * 1024;
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["peak_per_text"] = peak / static_cast<double>(text.size());
  state.counters["read"] = read.ok ? 1 : 0;
}

void Prepare() {
  static const bool prepared = [] {
    rv::db::StartUp();
    for (const rv::db::TableDesc* t : rv::db::test_tables::TestTables()) rv::db::PrepareTable(*t);
    return true;
  }();
  (void)prepared;
}

const Gadget& ManyKeys() {
  static const Gadget g = [] {
    Prepare();
    std::string doc = "{";
    char member[32];
    for (int i = 0; i < 800000; ++i) {
      std::snprintf(member, sizeof member, "%s\"k%06d\":\"v%d\"", i ? "," : "", i, i);
      doc += member;
    }
    Gadget made;
    made.Spec = rv::db::Json{doc + "}"};
    return made;
  }();
  return g;
}

void BM_ReadManyKeys(benchmark::State& state) {
  const TextForm form = state.range(0) == 0 ? TextForm::kJson : TextForm::kYaml;
  state.SetLabel(std::string(rv::db::TextFormName(form)));
  auto text = ManyKeys().ToText(form);
  if (!text) {
    state.SkipWithError(text.error().Message().c_str());
    return;
  }
  ReadInChildren(state, form, *text);
}
BENCHMARK(BM_ReadManyKeys)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReadAliasLevels(benchmark::State& state) {
  Prepare();
  const auto bytes = static_cast<size_t>(state.range(0));
  const std::string text = "spec:" + rv::test_support::AliasLevels(
                                         state.range(1) == 0 ? rv::test_support::LongText(bytes)
                                                             : rv::test_support::Zeros(bytes / 8));
  ReadInChildren(state, TextForm::kYaml, text);
}
BENCHMARK(BM_ReadAliasLevels)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ReadFlowList(benchmark::State& state) {
  Prepare();
  std::string list = "[0";
  for (int i = 1; i < 5000000; ++i) list += ",0";
  list += "]";
  const std::string text =
      state.range(0) == 0 ? "spec: " + list + "\n" : "spec:\n  - " + list + "\n";
  state.SetLabel(state.range(0) == 0 ? "value" : "in a block list");
  ReadInChildren(state, TextForm::kYaml, text);
}
BENCHMARK(BM_ReadFlowList)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
