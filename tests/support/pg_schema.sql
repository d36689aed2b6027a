-- The schema of the PostgreSQL fixture database: the server tables the tool
-- reads and writes, with the columns and types the server gives them.

-- Analysis-result tables. Defaults whose values the server leaves open get
-- fixed test values; tests read them back from here. No foreign key among
-- these tables: snapshots.container, containers.parent,
-- container_props.container_id and every marker_occurrences column are links
-- of the server's own SQL only.
-- containers.id and .parent and snapshots.container are uuid (the
-- migration compares group_review.container::uuid with snapshots.container);
-- documents are json, kept byte for byte.
CREATE TABLE snapshots (id text PRIMARY KEY, serial_id bigserial NOT NULL, name text NOT NULL,
  container uuid NOT NULL, build_object text, results_object text, details json,
  create_ts timestamptz NOT NULL, update_ts timestamptz, created_by text NOT NULL, cr_by_id text,
  import_time timestamptz, analysis_start_time timestamptz, analysis_total_time bigint);
CREATE TABLE build_snapshots (id text PRIMARY KEY, base_object text, path_prefix text, details json,
  create_ts timestamptz NOT NULL, update_ts timestamptz);
CREATE TABLE containers (id uuid PRIMARY KEY, name text NOT NULL, type smallint NOT NULL,
  parent uuid, snapshot_id text, create_ts timestamptz NOT NULL, update_ts timestamptz,
  created_by text NOT NULL DEFAULT 'system', cr_by_id text);
CREATE TABLE container_props (id bigserial PRIMARY KEY, container_id text NOT NULL,
  review_with_comment boolean NOT NULL DEFAULT false);
CREATE TABLE container_sets (id text PRIMARY KEY, name text NOT NULL, description text,
  created_by text NOT NULL, cr_by_id text, create_ts timestamptz NOT NULL, updated_by text,
  upd_by_id text, update_ts timestamptz);
CREATE TABLE markers (id text PRIMARY KEY, file text, function text, line bigint, lang text,
  tool text, warnclass text, mtid text, msg text, details text, flags bigint, optionals json);
CREATE TABLE traces (id text PRIMARY KEY, trace json);
CREATE TABLE files (id text PRIMARY KEY, name text NOT NULL, full_name text, build_object text,
  content_key text, lines_key text, tokens_key text);
CREATE TABLE marker_occurrences (id text PRIMARY KEY, local_id bigint, marker_id text NOT NULL,
  trace_id text, snapshot_id text NOT NULL, invariant text NOT NULL);
CREATE TABLE marker_occurrences_ann (id text PRIMARY KEY, annotation json);
CREATE TABLE marker_occurrences_filtered (id text PRIMARY KEY, local_id bigint,
  marker_id text NOT NULL, trace_id text, snapshot_id text NOT NULL, invariant text NOT NULL);
CREATE TABLE marker_occurrences_suppressed (id text PRIMARY KEY, local_id bigint,
  marker_id text NOT NULL, trace_id text, snapshot_id text NOT NULL, invariant text NOT NULL,
  suppression_rule json);
-- An upsert may name branch as its conflict column, which needs a unique index.
CREATE TABLE core_invariant (id text PRIMARY KEY, branch text NOT NULL, core_invariant text NOT NULL);
CREATE UNIQUE INDEX core_invariant_branch ON core_invariant (branch);
CREATE TABLE invariant_relations (id bigserial PRIMARY KEY, container_id text NOT NULL,
  prime text NOT NULL, secondary text NOT NULL);
CREATE TABLE vulnerabilities (id text PRIMARY KEY, kind text, name text NOT NULL, description text);
-- End of the analysis-result tables.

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
-- The creators of the analysis-result tables, declared once users exists.
ALTER TABLE snapshots ADD FOREIGN KEY (cr_by_id) REFERENCES users (id);
ALTER TABLE containers ADD FOREIGN KEY (cr_by_id) REFERENCES users (id);

-- Review-markup tables. Defaults whose values the server leaves open get
-- fixed test values (code_comments.col 0). group_review.container is uuid
-- (compared with snapshots.container, cast to uuid and to text); comments.id
-- is text (the empty text is a key). group_review_comments has no key: a
-- pair may be linked twice. No foreign key on the links of the server's own
-- SQL: comments.ref, comment_history.comment_id and .comment_ref,
-- group_review.group_ref and .container, code_comments.container and
-- .build_object, m_tags.invariant and .container.
CREATE TABLE group_review (id bigserial PRIMARY KEY, created_from text NOT NULL, group_ref text NOT NULL,
  container uuid NOT NULL, status text, severity text, action text, is_active boolean,
  create_ts timestamptz NOT NULL, created_by text, cr_by_id text REFERENCES users (id));
CREATE TABLE comments (id text PRIMARY KEY, origin_id text, ref text NOT NULL, comment text, comment_format text,
  create_ts timestamptz NOT NULL, update_ts timestamptz, created_by text,
  cr_by_id text REFERENCES users (id));
CREATE TABLE group_review_comments (comment_id text NOT NULL REFERENCES comments (id),
  group_review_id bigint NOT NULL REFERENCES group_review (id));
CREATE TABLE comment_history (id text PRIMARY KEY, comment_id text NOT NULL, comment_ref text NOT NULL,
  comment text, created_by text, cr_by_id text REFERENCES users (id), create_ts timestamptz NOT NULL);
CREATE TABLE code_comments (id text PRIMARY KEY, build_object text NOT NULL, file_name text NOT NULL,
  container text NOT NULL, line bigint NOT NULL, col bigint NOT NULL DEFAULT 0, _offset bigint,
  comment text, create_ts timestamptz NOT NULL, update_ts timestamptz, created_by text,
  cr_by_id text REFERENCES users (id), updated_by text, upd_by_id text REFERENCES users (id),
  history json);
CREATE TABLE attachments (id bigserial PRIMARY KEY, snapshot_id text NOT NULL REFERENCES snapshots (id),
  lid bigint NOT NULL, short_name text NOT NULL, description text, created_by text NOT NULL,
  cr_by_id text REFERENCES users (id), updated_by text, upd_by_id text REFERENCES users (id),
  create_ts timestamptz NOT NULL, update_ts timestamptz, checksum text NOT NULL);
CREATE TABLE attachment_blob (id bigint PRIMARY KEY);
CREATE TABLE marker_decorator (id bigserial PRIMARY KEY,
  marker_id text NOT NULL REFERENCES marker_occurrences (id), type text NOT NULL, field text NOT NULL,
  value json, text_value text, created_by text NOT NULL, cr_by_id text REFERENCES users (id),
  create_ts timestamptz NOT NULL, updated_by text, upd_by_id text REFERENCES users (id),
  update_ts timestamptz);
CREATE TABLE m_tags (id bigserial PRIMARY KEY, invariant text NOT NULL, tags text[],
  container text NOT NULL, create_ts timestamptz NOT NULL, created_by text,
  cr_by_id text REFERENCES users (id));
-- End of the review-markup tables.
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

-- Rule, filter, search, template and checker tables. Defaults whose values
-- the server leaves open get fixed test values; tests read them back from
-- here. No foreign key on checkers.config_id, filters.container,
-- match_actions.container or the authorship columns of custom_filters.
-- Documents are json, kept byte for byte.
CREATE TABLE filters (id text PRIMARY KEY, name text, container text NOT NULL, is_active boolean,
  data json, create_ts timestamptz NOT NULL, update_ts timestamptz, created_by text NOT NULL,
  cr_by_id text REFERENCES users(id));
CREATE TABLE custom_filters (id text PRIMARY KEY, scope_id text, scope_kind bigint NOT NULL,
  name text NOT NULL, data json, created_by text NOT NULL, created_by_id text NOT NULL,
  update_by_id text, update_by text, create_ts timestamptz NOT NULL, update_ts timestamptz);
CREATE TABLE copy_action (id bigserial PRIMARY KEY, details json NOT NULL, created_by text NOT NULL,
  cr_by_id text REFERENCES users(id), create_ts timestamptz NOT NULL);
CREATE TABLE copy_action_rule (id bigserial PRIMARY KEY, source text NOT NULL, target text NOT NULL,
  action bigint NOT NULL REFERENCES copy_action(id));
CREATE TABLE match_actions (id bigserial PRIMARY KEY, marker_id_1 text NOT NULL,
  marker_id_2 text NOT NULL, common_inv text NOT NULL, old_inv1 text NOT NULL,
  old_inv2 text NOT NULL, created_by text NOT NULL, details json,
  cr_by_id text REFERENCES users(id), create_ts timestamptz NOT NULL, update_ts timestamptz,
  container text NOT NULL, applied boolean NOT NULL DEFAULT false);
CREATE TABLE search_results (id text PRIMARY KEY, create_ts timestamptz NOT NULL,
  last_access timestamptz NOT NULL, details json NOT NULL, cache_key text);
CREATE TABLE search_index (id bigserial PRIMARY KEY, ref text NOT NULL, details json,
  result_id text NOT NULL REFERENCES search_results(id));
CREATE TABLE templates (name text PRIMARY KEY, details json, template text,
  create_ts timestamptz NOT NULL, update_ts timestamptz, created_by text NOT NULL,
  cr_by_id text REFERENCES users(id));
CREATE TABLE checkers_config (id text PRIMARY KEY, name text NOT NULL, trovi_version text NOT NULL,
  details json, create_ts timestamptz NOT NULL, created_by text NOT NULL,
  cr_by_id text REFERENCES users(id), update_ts timestamptz, updated_by text,
  upd_by_id text REFERENCES users(id), is_active boolean);
CREATE TABLE checkers (id bigserial PRIMARY KEY, config_id text NOT NULL, checker_id text NOT NULL,
  situation text, reliability text, severity text, languages text[], tools text[],
  description text, status text, created_by text, cr_by_id text REFERENCES users(id),
  create_ts timestamptz NOT NULL, update_ts timestamptz, updated_by text,
  upd_by_id text REFERENCES users(id), details json, origin text);
CREATE TABLE search_indexed_docs (id text PRIMARY KEY, create_ts timestamptz NOT NULL);
-- End of the rule, filter, search, template and checker tables.
