/*
 * Builds the migrate group from two subcommands that share one connector and one environment
 * lookup. Each action first takes its folder from the first argument. It then builds a Migrator
 * over a background context from the --pg URL, the connector and the lookup, and hands it the
 * folder. Save also passes its --force and --merge switches; restore declares neither, so the
 * parser rejects them there.
 */
#include "cli/migrate_command.h"

#include "cli/option_builders.h"

namespace rv::cli {
namespace {

OptionSpec PgOption() { return Text("pg", "Postgres connection URL"); }

// The store folder, the command's first argument.
Result<std::string> Folder(const ParsedCommand& cmd) {
  // An absent argument and an empty one fail alike, before any migrator is built, so the connector
  // is not reached.
  if (cmd.Arg(0).empty()) return Fail("missing output file");
  return cmd.Arg(0);
}

}  // namespace

CommandSpec MigrateCommand(migrate::Connector open_database, EnvLookup env) {
  CommandSpec save{
      .name = "save",
      .usage = "Store review and comment information from database to specified folder",
      .options = {PgOption(), Switch("force", "Overwrite existing data if any"),
                  Switch("merge", "Update existing data")},
      .args_usage = "<path> - path to folder",
      .args_taken = 1,
      .action = [open_database, env](const ParsedCommand& cmd) -> Result<void> {
        const std::string folder = RV_TRY(Folder(cmd));
        const OptionValues& o = cmd.Options();
        // Both actions run under a background context rather than the run context the review
        // commands use.
        const Context ctx = Context::Background();
        migrate::Migrator migrator = migrate::NewMigrator(
            ctx, {migrate::WithPG(o.Text("pg")), migrate::WithOverwrite(o.Switch("force")),
                  migrate::WithMerge(o.Switch("merge")), migrate::WithConnector(open_database),
                  migrate::WithEnv(env)});
        return migrator.Save(ctx, folder);
      },
  };
  CommandSpec restore{
      .name = "restore",
      .usage =
          "Applies stored review  and comment information to database. Restores only missing "
          "reviews and comments.",
      .options = {PgOption()},
      .args_usage = "<path> - Path to folder with stored information",
      .args_taken = 1,
      .action = [open_database, env](const ParsedCommand& cmd) -> Result<void> {
        const std::string folder = RV_TRY(Folder(cmd));
        const Context ctx = Context::Background();
        migrate::Migrator migrator = migrate::NewMigrator(
            ctx, {migrate::WithPG(cmd.Options().Text("pg")), migrate::WithConnector(open_database),
                  migrate::WithEnv(env)});
        return migrator.RestoreMissing(ctx, folder);
      },
  };
  // The group has no action of its own; the two specs are moved into it.
  return CommandSpec{
      .name = "migrate",
      .usage = "Fix missing reviews and comments after migration between different Trovir versions",
      .subcommands = {std::move(save), std::move(restore)},
  };
}

}  // namespace rv::cli
