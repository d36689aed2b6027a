-- The schema of the PostgreSQL fixture database: the server tables the tool
-- reads and writes, with the columns and types the server gives them.
CREATE TABLE snapshots (id text PRIMARY KEY, container uuid NOT NULL);
CREATE TABLE marker_occurrences (id text PRIMARY KEY, snapshot_id text NOT NULL, invariant text NOT NULL); -- no FK
CREATE TABLE group_review (id bigserial PRIMARY KEY, created_from text NOT NULL, group_ref text NOT NULL,
  container uuid NOT NULL, status text, severity text, action text, is_active boolean,
  create_ts timestamptz NOT NULL, created_by text, cr_by_id text);
CREATE TABLE comments (id text PRIMARY KEY, origin_id text, ref text NOT NULL, comment text, comment_format text,
  create_ts timestamptz NOT NULL, update_ts timestamptz, created_by text, cr_by_id text);
-- The account tables of the record layer.
CREATE TABLE users (id text PRIMARY KEY, login text NOT NULL, password text NOT NULL,
  email text, first_name text, last_name text, middle_name text,
  create_ts timestamptz NOT NULL, update_ts timestamptz, first_login boolean,
  auth_type bigint NOT NULL DEFAULT 0, is_review_master boolean NOT NULL DEFAULT false);
CREATE TABLE organizations (id text PRIMARY KEY, name text NOT NULL, short_name text,
  description text, created_by text NOT NULL, cr_by_id text REFERENCES users(id),
  create_ts timestamptz NOT NULL, updated_by text, upd_by_id text REFERENCES users(id),
  update_ts timestamptz);
CREATE TABLE roles (id text PRIMARY KEY, role text NOT NULL, create_ts timestamptz NOT NULL,
  update_ts timestamptz);
CREATE TABLE project_groups (id text PRIMARY KEY, name text NOT NULL, description text,
  created_by text NOT NULL, cr_by_id text, create_ts timestamptz NOT NULL, updated_by text,
  upd_by_id text, update_ts timestamptz, is_deleted boolean NOT NULL DEFAULT false);
-- The test-only tables of the record layer (tests/support/test_schema.toml).
CREATE TABLE gadgets (id bigserial PRIMARY KEY, label text NOT NULL, size smallint NOT NULL,
  weight smallint, amount bigint, spec json NOT NULL, extra json, tags text[],
  made_at timestamptz NOT NULL, seen_at timestamptz, flag boolean);
CREATE TABLE kits (name text PRIMARY KEY, note text);
CREATE TABLE parts (id bigserial PRIMARY KEY, kit text NOT NULL REFERENCES kits(name), label text);
CREATE TABLE blobs (id bigint PRIMARY KEY);
CREATE TABLE notes (id text PRIMARY KEY, body text NOT NULL);
CREATE TABLE boards (id bigserial PRIMARY KEY, title text NOT NULL);
CREATE TABLE note_boards (note_id text NOT NULL REFERENCES notes(id),
  board_id bigint NOT NULL REFERENCES boards(id));
