/*
 * quillmar: the server side of a Quillmar cluster's instances, as far as the configuration
 * daemon relies on it.
 *
 * Preloaded (shared_preload_libraries = 'postgres_fdw, quillmar'), the library
 *  - defines the "quillmar.*" settings that the daemon writes into the configuration files and
 *    reads back from pg_settings, and reserves the prefix so that a misspelt setting is an
 *    error rather than a silently ignored placeholder;
 *  - guards the instance while "quillmar.pre_promote_mode" is on: a freshly promoted primary
 *    must not serve ordinary sessions until every other replication group's foreign server
 *    points at it, so only superusers (the daemon) and physical replication connections get
 *    in.
 *
 * It also holds the validator of the extension's foreign-data wrapper (see quillmar--1.0.sql).
 */
/* clang-format off: postgres.h comes before every other header */
#include "postgres.h"
/* clang-format on */

#include <limits.h>

#include "access/reloptions.h"
#include "catalog/pg_foreign_server.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "fmgr.h"
#include "foreign/foreign.h"
#include "libpq/auth.h"
#include "libpq/libpq-be.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "replication/walsender.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

void _PG_init(void);

static char* cluster_uuid = NULL;
static int tarv_use_port = 0;
static int keeper_priority = 0;
static bool pre_promote_mode = false;
static char* config_uuid = NULL;
static int rgid = 0;
static bool tarv_enabled = false;

static ClientAuthentication_hook_type prev_client_authentication_hook = NULL;

/*
 * Runs once the client has authenticated. InitPostgres has a transaction open and the shared
 * catalogs loaded at this point (the authentication methods themselves look roles up), so the
 * role's superuser flag can be read here. Physical walsenders are let through: the server
 * checks the REPLICATION attribute for them right after, and they run no SQL. A logical
 * walsender (replication=database) is connected to a database and runs SQL like any session,
 * so it gets in only as a superuser, as a session does.
 */
static void quillmar_client_authentication(Port* port, int status) {
  Oid roleid;

  if (prev_client_authentication_hook) prev_client_authentication_hook(port, status);

  if (status != STATUS_OK || !pre_promote_mode || (am_walsender && !am_db_walsender)) return;

  /* An unknown role is left to the server, which says so in its own words. */
  roleid = get_role_oid(port->user_name, true);
  if (!OidIsValid(roleid) || superuser_arg(roleid)) return;

  ereport(FATAL, (errcode(ERRCODE_CANNOT_CONNECT_NOW), errmsg("the instance is in pre-promote mode"),
                  errdetail("Only superusers and physical replication connections are accepted until the "
                            "promotion has completed.")));
}

void _PG_init(void) {
  /*
   * Settings that live in postgresql.conf follow a reload. The keeper's priority may also be
   * overridden per database or role by a superuser, but never by an ordinary session.
   */
  DefineCustomStringVariable("quillmar.cluster_uuid",
                             "UUID of the Quillmar cluster this instance belongs to.", NULL, &cluster_uuid,
                             "", PGC_SIGHUP, 0, NULL, NULL, NULL);
  DefineCustomIntVariable("quillmar.tarv_use_port", "Port of the instance's inter-node transport (0: none).",
                          NULL, &tarv_use_port, 0, 0, 65535, PGC_SIGHUP, 0, NULL, NULL, NULL);
  DefineCustomIntVariable("quillmar.keeper_priority", "Priority of the keeper that runs this instance.", NULL,
                          &keeper_priority, 0, INT_MIN, INT_MAX, PGC_SUSET, 0, NULL, NULL, NULL);
  DefineCustomBoolVariable("quillmar.pre_promote_mode",
                           "Admits only superusers and replication connections while a "
                           "promotion re-points the other replication groups.",
                           NULL, &pre_promote_mode, false, PGC_SIGHUP, 0, NULL, NULL, NULL);
  DefineCustomStringVariable("quillmar.config_uuid",
                             "UUID of the cluster configuration applied to this instance.", NULL,
                             &config_uuid, "", PGC_SIGHUP, 0, NULL, NULL, NULL);
  DefineCustomIntVariable("quillmar.rgid", "Number of this instance's replication group (0: not set).", NULL,
                          &rgid, 0, 0, INT_MAX, PGC_SIGHUP, 0, NULL, NULL, NULL);
  /* Forced by the cluster's options template, so it must be a known setting too. */
  DefineCustomBoolVariable("quillmar.tarv_enabled", "Whether the inter-node transport is in use.", NULL,
                           &tarv_enabled, false, PGC_SIGHUP, 0, NULL, NULL, NULL);

  MarkGUCPrefixReserved("quillmar");

  /*
   * The guard only means something in every backend, so it is installed only when the
   * library is preloaded; a backend that loads the library later for the wrapper's
   * validator gets the settings alone.
   */
  if (process_shared_preload_libraries_in_progress) {
    prev_client_authentication_hook = ClientAuthentication_hook;
    ClientAuthentication_hook = quillmar_client_authentication;
  }
}

/* ---- the foreign-data wrapper's validator ---- */

/* Foreign-server options of the extension itself, which postgres_fdw does not know. */
static bool is_quillmar_server_option(const char* name) {
  return strcmp(name, "tarv_port") == 0 || strcmp(name, "tarv_compression") == 0;
}

/*
 * The transport port of the group behind a server: an integer from 1 to 65535, or 0 or empty
 * text for a group without one (the layout's default), as quillmar.tarv_use_port says.
 */
static void validate_quillmar_server_option(DefElem* def) {
  if (strcmp(def->defname, "tarv_port") == 0) {
    const char* value = defGetString(def);
    char* end = NULL;
    long port;

    if (value[0] == '\0') return;
    /* Digits only: strtol alone would also take a sign and leading blanks. */
    errno = 0;
    port = strspn(value, "0123456789") == strlen(value) ? strtol(value, &end, 10) : -1;
    if (errno != 0 || end == value || (end != NULL && *end != '\0') || port < 0 || port > 65535)
      ereport(ERROR, (errcode(ERRCODE_FDW_INVALID_ATTRIBUTE_VALUE),
                      errmsg("invalid value for option \"tarv_port\": \"%s\"", value),
                      errhint("The transport port is an integer from 1 to 65535, or 0 or empty for none.")));
  } else if (defGetString(def)[0] == '\0')
    ereport(ERROR, (errcode(ERRCODE_FDW_INVALID_ATTRIBUTE_VALUE),
                    errmsg("option \"%s\" must not be empty", def->defname)));
}

/*
 * Validates the options of the extension's wrapper and of its servers, user mappings and
 * foreign tables: the transport options of a server here, everything else by the validator of
 * postgres_fdw's own wrapper, so that the servers stay usable by postgres_fdw's handler (which
 * builds its connections from the libpq options alone and ignores the rest).
 */
PG_FUNCTION_INFO_V1(quillmar_fdw_validator);

Datum quillmar_fdw_validator(PG_FUNCTION_ARGS) {
  List* options = untransformRelOptions(PG_GETARG_DATUM(0));
  Oid catalog = PG_GETARG_OID(1);
  ArrayBuildState* rest = initArrayResult(TEXTOID, CurrentMemoryContext, false);
  bool any_rest = false;
  ListCell* cell;
  ForeignDataWrapper* postgres_fdw;
  Datum rest_array;

  foreach (cell, options) {
    DefElem* def = (DefElem*)lfirst(cell);
    char* item;

    if (catalog == ForeignServerRelationId && is_quillmar_server_option(def->defname)) {
      validate_quillmar_server_option(def);
      continue;
    }
    item = psprintf("%s=%s", def->defname, defGetString(def));
    accumArrayResult(rest, CStringGetTextDatum(item), false, TEXTOID, CurrentMemoryContext);
    any_rest = true;
  }

  postgres_fdw = GetForeignDataWrapperByName("postgres_fdw", true);
  if (postgres_fdw == NULL || !OidIsValid(postgres_fdw->fdwvalidator))
    ereport(ERROR, (errcode(ERRCODE_FDW_ERROR),
                    errmsg("the foreign-data wrapper postgres_fdw with its validator is required"),
                    errhint("CREATE EXTENSION postgres_fdw")));

  rest_array = any_rest ? makeArrayResult(rest, CurrentMemoryContext)
                        : PointerGetDatum(construct_empty_array(TEXTOID));
  OidFunctionCall2(postgres_fdw->fdwvalidator, rest_array, ObjectIdGetDatum(catalog));
  PG_RETURN_VOID();
}
