// gen_tables.py refuses a description the core could not serve: each
// faulty description below differs from a good one in one fact, and the
// generator names that fault (and the faults it causes) one per line and
// exits 1 without writing anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "support/temp_folder.h"

// The process environment, declared here so posix_spawn can hand it on and the generator runs with
// the test's own variables.
extern char** environ;

namespace rv::db {
namespace {

using test_support::TempFolder;

// What one generator run ended with. The tests compare both fields whole: the status against 0 or
// 1, and the error text against the exact expected lines.
struct Outcome {
  int status = -1;  // exit status; -1 when the generator did not exit
  std::string err;  // its standard error
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, the same text
// a run that wrote no errors gives.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A generator run started in a folder; Wait gives how it ended.
struct Started {
  // Set only when posix_spawn returned 0; Wait reads it to decide whether there is a child to
  // reap.
  pid_t pid = -1;  // -1 when it could not be started
  // The interpreter's path, kept for the message Wait gives when the run could not start.
  std::string what;
  // Where the child's standard error goes; Wait reads it only after the child has ended, so the
  // file is complete by then.
  std::string err_path;
};

// Starts the generator on `schema` in a fresh folder; -B keeps Python from
// writing its byte-code cache beside the script in the source tree.
Started Start(const TempFolder& dir, const std::string& schema) {
  // Each run has its own folder, so the fixed names schema.toml, tables.h and tables.cc never
  // clash between runs going at the same time.
  const std::string schema_path = dir.Path("schema.toml");
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the child starts.
  std::ofstream(schema_path, std::ios::binary) << schema;
  Started run{.what = RV_PYTHON, .err_path = dir.Path("stderr")};
  // The interpreter is both argv[0] and the path handed to posix_spawn, which does not search
  // PATH, so RV_PYTHON must be a path.
  std::vector<std::string> args = {
      RV_PYTHON, "-B", RV_GEN_TABLES, schema_path, dir.Path("tables.h"), dir.Path("tables.cc")};
  // These options are the same for every run; only the schema differs between cases.
  args.insert(args.end(), {"--include", "tables.h", "--namespace", "t", "--registry", "Tables"});
  // posix_spawn takes non-const char pointers; they point into `args`, which lives until the spawn
  // call has returned.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // The argument vector ends with a null pointer, as exec-style calls require.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is thrown away: the tests judge only the exit status, the error text and
  // whether the two output files exist.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // O_TRUNC empties the error file if the name already exists, so only this run's errors are read.
  posix_spawn_file_actions_addopen(&actions, 2, run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = 0;
  // On failure run.pid stays -1, and Wait reports that the generator could not start instead of
  // waiting.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) run.pid = pid;
  // The file actions are needed only during the spawn call, so they are released here whether or
  // not it succeeded.
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// Blocks until the child ends. The status stays -1 when waitpid fails or the child did not exit
// normally (a signal), so an expectation of 0 or 1 fails.
Outcome Wait(const Started& started) {
  Outcome run;
  if (started.pid < 0) {
    // The message goes into err, which the tests compare with the expected text, so a failed start
    // shows in the failure output.
    run.err = "cannot start " + started.what;
    return run;
  }
  int status = 0;
  if (::waitpid(started.pid, &status, 0) == started.pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  // Standard error is read even when the status is unknown, so a crash message still reaches the
  // test output.
  run.err = ReadAll(started.err_path);
  return run;
}

// Start and Wait in one step for a single run; the faulty-cases test calls the two halves apart so
// that its children run in parallel.
Outcome Generate(const TempFolder& dir, const std::string& schema) {
  return Wait(Start(dir, schema));
}

// One table that refers to itself both ways, small enough that each case
// below changes one fact of it.
constexpr std::string_view kHead = R"([[table]]
name = "nodes"
record = "Node"
plural = "Nodes"
capabilities = ["query"]
)";
// The key column every case's table needs; the missing-key case writes it without key = true.
constexpr const char* kId = R"({ name = "id", field = "ID", kind = "text", key = true })";
// Nullable, so that the to_one_nullable Parent relation can use it as its foreign-key column.
constexpr const char* kParentId =
    R"({ name = "parent", field = "ParentID", kind = "text", nullable = true })";

// A relation whose referenced column is "id".
std::string Relation(std::string_view name, std::string_view shape, std::string_view column,
                     std::string_view other, std::string_view back) {
  // Relation("Parent", "to_one_nullable", "parent", "nodes", "Children") gives { name = "Parent",
  // shape = "to_one_nullable", column = "parent", other = "nodes", referenced = "id", back =
  // "Children" }.
  return Format(R"({ name = "%s", shape = "%s", column = "%s", other = "%s", referenced = "id", )"
                R"(back = "%s" })",
                name, shape, column, other, back);
}
// Parent and Children name each other as back-reference and have opposite shapes, the pairing the
// generator checks from both sides.
const std::string kParent = Relation("Parent", "to_one_nullable", "parent", "nodes", "Children");
const std::string kChildren = Relation("Children", "to_many_nullable", "parent", "nodes", "Parent");

// Builds a TOML array of inline tables with a comma after every row; List("columns", {a, b}) gives
// "columns = [\n  a,\n  b,\n]\n".
std::string List(std::string_view key, std::initializer_list<std::string> rows) {
  std::string out = std::string(key) + " = [\n";
  for (const std::string& r : rows) out += "  " + r + ",\n";
  return out + "]\n";
}
std::string Columns(std::initializer_list<std::string> rows) { return List("columns", rows); }
std::string Relations(std::initializer_list<std::string> rows) { return List("relations", rows); }

// The good description must pass with no error text and write both files, so each faulty case
// below fails only because of its one change.
TEST(GenTablesTest, TheGoodDescriptionGenerates) {
  TempFolder dir("rv-gen-tables");
  const Outcome run = Generate(
      dir, std::string(kHead) + Columns({kId, kParentId}) + Relations({kParent, kChildren}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(std::filesystem::exists(dir.Path("tables.h")));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("tables.cc")));
}

// Each case lists every line the generator must print, in order; a missing line or an extra one
// fails the comparison of the whole text.
TEST(GenTablesTest, FaultyDescriptionsAreRefusedWithTheirFaults) {
  const std::string head(kHead);
  const std::string good_columns = Columns({kId, kParentId});
  const std::string good_relations = Relations({kParent, kChildren});
  // `what` names the case in the failure output; `faults` holds only the message tails, and the
  // per-line prefix is added when the expected text is built.
  struct Case {
    const char* what;
    std::string schema;
    std::vector<std::string> faults;
  } cases[] = {
      {"an unknown kind",
       head + Columns({kId, R"({ name = "size", field = "Size", kind = "float" })"}),
       {"table 'nodes' column 'size': unknown kind 'float'"}},
      {"an unknown shape (the other side then points back at it in vain)",
       head + good_columns +
           Relations({Relation("Parent", "one_to_one", "parent", "nodes", "Children"), kChildren}),
       {"table 'nodes' relation 'Parent': unknown shape 'one_to_one'",
        "table 'nodes' relation 'Children': the back-reference does not point back with the "
        "opposite shape"}},
      {"a table described twice",
       head + Columns({kId}) +
           "[[table]]\nname = \"nodes\"\nrecord = \"Twin\"\nplural = \"Twins\"\n" + Columns({kId}),
       {"table 'nodes': table described twice"}},
      {"a record type used twice",
       head + Columns({kId}) +
           "[[table]]\nname = \"twins\"\nrecord = \"Node\"\nplural = \"Twins\"\n" + Columns({kId}),
       {"table 'twins': record type 'Node' used twice"}},
      {"a column described twice",
       head + Columns({kId, R"({ name = "id", field = "Other", kind = "text" })"}),
       {"table 'nodes' column 'id': column described twice"}},
      {"a field used twice",
       head + Columns({kId, R"({ name = "other", field = "ID", kind = "text" })"}),
       {"table 'nodes' column 'other': field used twice"}},
      {"a relation described twice",
       head + good_columns + Relations({kParent, kChildren, kParent}),
       {"table 'nodes' relation 'Parent': relation described twice"}},
      {"no key column",
       head + Columns({R"({ name = "id", field = "ID", kind = "text" })"}),
       {"table 'nodes': no key column"}},
      {"a nullable key",
       head + Columns(
                  {R"({ name = "id", field = "ID", kind = "text", key = true, nullable = true })"}),
       {"table 'nodes' column 'id': a key column cannot be nullable"}},
      {"a foreign key that is no column",
       head + good_columns +
           Relations(
               {Relation("Parent", "to_one_nullable", "owner", "nodes", "Children"), kChildren}),
       {"table 'nodes' relation 'Parent': foreign-key column is no column of the table"}},
      {"an other table that is not described",
       head + good_columns +
           Relations(
               {Relation("Parent", "to_one_nullable", "parent", "trees", "Children"), kChildren}),
       {"table 'nodes' relation 'Parent': other table 'trees' is not described in this file"}},
      {"a back-reference that is no relation (its partner then does not point back)",
       head + good_columns +
           Relations(
               {kParent, Relation("Children", "to_many_nullable", "parent", "nodes", "Mother")}),
       {"table 'nodes' relation 'Parent': the back-reference does not point back with the "
        "opposite shape",
        "table 'nodes' relation 'Children': back-reference 'Mother' is no relation of 'nodes'"}},
      {"column names whose concatenations read two ways",
       head + Columns({kId, R"({ name = "user", field = "User", kind = "text" })",
                       R"({ name = "name", field = "Name", kind = "text" })",
                       R"({ name = "username", field = "Username", kind = "text" })"}),
       {"table 'nodes': column names can be read two ways when concatenated (cache keys)"}},
      {"a relation named like a column",
       head + Columns({kId, kParentId}) +
           Relations({Relation("parent", "to_one_nullable", "parent", "nodes", "Children"),
                      Relation("Children", "to_many_nullable", "parent", "nodes", "parent")}),
       {"table 'nodes' relation 'parent': relation name is also a column name (text forms)"}},
      {"a field named like a member of every record",
       head + Columns({kId, R"({ name = "reloaded", field = "Reload", kind = "boolean" })"}),
       {"table 'nodes' column 'reloaded': field collides with a member of the record type"}},
      {"a field named like a relation's member",
       head +
           Columns(
               {kId, kParentId, R"({ name = "get_parent", field = "GetParent", kind = "text" })"}) +
           good_relations,
       {"table 'nodes' relation 'Parent': member GetParent collides with a field or member of "
        "the record"}},
  };
  // All runs at once: each is a fresh interpreter, slow to start.
  std::deque<TempFolder> dirs;  // not movable: a deque keeps them in place
  // runs[i] belongs to cases[i] and dirs[i]; the second loop relies on this matching order.
  std::vector<Started> runs;
  // Every child is started before any is waited for.
  for (const Case& c : cases) {
    dirs.emplace_back("rv-gen-tables");
    runs.push_back(Start(dirs.back(), c.schema));
  }
  // Waiting in case order works because each child writes only its own files, and a child that has
  // already ended stays reapable until waitpid collects it.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TempFolder& dir = dirs[i];
    // Labels every failure reported in this iteration with the case's description.
    SCOPED_TRACE(c.what);
    const Outcome run = Wait(runs[i]);
    std::string want;
    for (const std::string& f : c.faults) {
      // Each fault line starts with the script name and the schema path as given on the command
      // line, so the expected text depends on this run's folder.
      want += "gen_tables.py: " + dir.Path("schema.toml") + ": " + f + "\n";
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, want);
    // A refused description must leave neither output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.Path("tables.h")));
    EXPECT_FALSE(std::filesystem::exists(dir.Path("tables.cc")));
  }
}

}  // namespace
}  // namespace rv::db
