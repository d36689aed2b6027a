-- The schema of the PostgreSQL fixture database: the server tables the tool
-- reads and writes, with the columns and types the server gives them.
CREATE TABLE snapshots (id text PRIMARY KEY, container uuid NOT NULL);
CREATE TABLE marker_occurrences (id text PRIMARY KEY, snapshot_id text NOT NULL, invariant text NOT NULL); -- no FK
CREATE TABLE group_review (id bigserial PRIMARY KEY, created_from text NOT NULL, group_ref text NOT NULL,
  container uuid NOT NULL, status text, severity text, action text, is_active boolean,
  create_ts timestamptz NOT NULL, created_by text, cr_by_id text);
CREATE TABLE comments (id text PRIMARY KEY, origin_id text, ref text NOT NULL, comment text, comment_format text,
  create_ts timestamptz NOT NULL, update_ts timestamptz, created_by text, cr_by_id text);
