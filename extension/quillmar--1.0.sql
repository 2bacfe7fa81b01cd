-- quillmar 1.0: the objects of a Quillmar instance that the configuration daemon and the
-- administration side read or call. Runs in the schema "quillmar", with postgres_fdw's schema
-- on the search path (postgres_fdw is a required extension).

\echo Use "CREATE EXTENSION quillmar" to load this file. \quit

-- ---- the wrapper of the foreign servers that link the replication groups ----

-- postgres_fdw's validator refuses options it does not know, but every server also carries the
-- inter-node transport's options (tarv_port). This validator checks those and hands the rest
-- to postgres_fdw's, and the wrapper uses postgres_fdw's handler, so its servers are queried
-- exactly as postgres_fdw's own.
CREATE FUNCTION quillmar.fdw_validator(text[], oid) RETURNS void
  AS 'MODULE_PATHNAME', 'quillmar_fdw_validator'
  LANGUAGE C STRICT;

CREATE FOREIGN DATA WRAPPER quillmar_fdw
  HANDLER postgres_fdw_handler
  VALIDATOR quillmar.fdw_validator;

-- ---- replication groups ----

-- One row per replication group: its number and the foreign server that reaches it (NULL for
-- the instance's own group, of which there is at most one).
CREATE TABLE quillmar.repgroups (
  id int PRIMARY KEY,
  srvid oid
);
CREATE UNIQUE INDEX repgroups_one_local ON quillmar.repgroups ((true)) WHERE srvid IS NULL;

-- Points the foreign server of replication group `rgid` at host:port with the given transport
-- port: the options host, port and tarv_port are set (or added), the server's other options are
-- kept. A transport port of 0 means that the group's primary has none (the layout's default):
-- the server's tarv_port option is then removed. Called by a group's new primary on every other
-- group's primary once it is promoted.
-- `timeout` (seconds) bounds every lock wait of the call, for a concurrent call for the same
-- group among others; the procedure's own SET clause keeps that limit to the call.
CREATE PROCEDURE quillmar.update_foreign_server(rgid int, host text, port int, tarv_port int,
                                                timeout int)
  LANGUAGE plpgsql
  SET search_path = pg_catalog, pg_temp
  SET lock_timeout = 0
AS $$
DECLARE
  server_oid oid;
  server name;
  current_options text[];
  actions text;
BEGIN
  IF rgid IS NULL OR host IS NULL OR port IS NULL OR tarv_port IS NULL OR timeout IS NULL THEN
    RAISE EXCEPTION 'quillmar.update_foreign_server: every argument is required'
      USING ERRCODE = 'null_value_not_allowed';
  END IF;
  IF host = '' THEN
    RAISE EXCEPTION 'quillmar.update_foreign_server: the host is empty'
      USING ERRCODE = 'invalid_parameter_value';
  END IF;
  IF port NOT BETWEEN 1 AND 65535 THEN
    RAISE EXCEPTION 'quillmar.update_foreign_server: port % is not from 1 to 65535', port
      USING ERRCODE = 'invalid_parameter_value';
  END IF;
  IF tarv_port NOT BETWEEN 0 AND 65535 THEN
    RAISE EXCEPTION 'quillmar.update_foreign_server: transport port % is not from 0 (none) to 65535',
      tarv_port USING ERRCODE = 'invalid_parameter_value';
  END IF;
  IF timeout < 1 THEN
    RAISE EXCEPTION 'quillmar.update_foreign_server: the timeout must be at least 1 second, not %', timeout
      USING ERRCODE = 'invalid_parameter_value';
  END IF;
  PERFORM set_config('lock_timeout', least(timeout::bigint * 1000, 2147483647)::text, true);

  -- The row lock serialises calls for the same group.
  SELECT r.srvid INTO server_oid FROM quillmar.repgroups r WHERE r.id = rgid FOR UPDATE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'unknown replication group %', rgid
      USING ERRCODE = 'no_data_found', HINT = 'quillmar.repgroups has no row with this id.';
  END IF;
  IF server_oid IS NULL THEN
    RAISE EXCEPTION 'replication group % is the local group: it has no foreign server', rgid
      USING ERRCODE = 'invalid_parameter_value';
  END IF;
  SELECT f.srvname, f.srvoptions INTO server, current_options
    FROM pg_foreign_server f WHERE f.oid = server_oid;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'the foreign server (oid %) of replication group % does not exist', server_oid, rgid
      USING ERRCODE = 'undefined_object';
  END IF;

  -- An option is set when the server has it and added otherwise; a value of NULL (no
  -- transport port) drops an option the server has and adds nothing.
  SELECT string_agg(CASE WHEN n.value IS NULL THEN format('DROP %I', n.name)
                         ELSE format('%s %I %L', CASE WHEN n.present THEN 'SET' ELSE 'ADD' END,
                                     n.name, n.value) END,
                    ', ' ORDER BY n.ord)
    INTO actions
    FROM (SELECT v.ord, v.name, v.value,
                 EXISTS (SELECT 1 FROM pg_options_to_table(current_options) o
                         WHERE o.option_name = v.name) AS present
            FROM (VALUES (1, 'host', host), (2, 'port', port::text),
                         (3, 'tarv_port', nullif(tarv_port, 0)::text)) AS v(ord, name, value)) n
   WHERE n.value IS NOT NULL OR n.present;
  EXECUTE format('ALTER SERVER %I OPTIONS (%s)', server, actions);
END
$$;
REVOKE ALL ON PROCEDURE quillmar.update_foreign_server(int, text, int, int, int) FROM PUBLIC;

-- ---- the administration side's dictionary ----

-- Sharded tables: the number of partitions and the table each one is colocated with.
CREATE TABLE quillmar.sharded_tables (
  rel regclass PRIMARY KEY,
  nparts int NOT NULL CHECK (nparts > 0),
  colocated_with regclass
);

-- Where each partition of a sharded table lives.
CREATE TABLE quillmar.parts (
  rel regclass NOT NULL,
  pnum int NOT NULL CHECK (pnum >= 0),
  rgid int NOT NULL,
  PRIMARY KEY (rel, pnum)
);

-- Tables held whole by every replication group.
CREATE TABLE quillmar.global_tables (
  rel regclass PRIMARY KEY
);

-- The global id of a two-phase commit across the replication groups: unique per instance
-- lineage (the system identifier survives promotion, the sequence never hands a value out
-- twice).
CREATE SEQUENCE quillmar.twophase_seq;
CREATE FUNCTION quillmar.get_twophase_gid() RETURNS text
  LANGUAGE sql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
  SELECT format('quillmar_%s_%s', s.system_identifier, nextval('quillmar.twophase_seq'))
    FROM pg_control_system() s
$$;
REVOKE ALL ON FUNCTION quillmar.get_twophase_gid() FROM PUBLIC;

-- The tables' rows are configuration: pg_dump keeps them.
SELECT pg_catalog.pg_extension_config_dump('quillmar.repgroups', '');
SELECT pg_catalog.pg_extension_config_dump('quillmar.sharded_tables', '');
SELECT pg_catalog.pg_extension_config_dump('quillmar.parts', '');
SELECT pg_catalog.pg_extension_config_dump('quillmar.global_tables', '');
SELECT pg_catalog.pg_extension_config_dump('quillmar.twophase_seq', '');
