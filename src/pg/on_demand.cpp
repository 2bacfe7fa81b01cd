// libpq can look a connection service up in an LDAP directory ("ldap://" lines in
// pg_service.conf) and authenticate or encrypt with Kerberos through GSSAPI. Linked the usual
// way, these rarely used paths load libldap and libgssapi_krb5 when the program starts, and with
// them GnuTLS, p11-kit, nettle, libsasl2, the Kerberos libraries and more, some of which
// initialise themselves there: about 3.5 MiB of an idle daemon's resident memory. The daemon
// therefore links libpq statically and gives it, from this file, the LDAP and GSSAPI entry
// points it calls. The first call into either library loads it, and each entry point forwards
// to the library's own, so LDAP lookups and Kerberos work as before. Without the library the
// call fails: an LDAP lookup the way libpq reports an LDAP library that cannot be set up ("could
// not create LDAP structure"), GSSAPI as having no credentials, so that libpq goes on without
// GSSAPI encryption unless the connection requires it.
//
// Only programs linked with the static libpq contain this file (src/pg/CMakeLists.txt).
#define LDAP_DEPRECATED 1  // libpq calls the classic synchronous API
#include <dlfcn.h>
#include <gssapi/gssapi.h>
#include <ldap.h>

namespace {

void* Ldap() {
  static void* const handle = dlopen(QM_LDAP_SONAME, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

void* Gssapi() {
  static void* const handle = dlopen(QM_GSSAPI_SONAME, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

// The library's definition of `name`, looked up in the library itself: this program's own
// definitions of the same names are never found there.
template <typename Fn>
Fn Real(void* library, const char* name) {
  return library != nullptr ? reinterpret_cast<Fn>(dlsym(library, name)) : nullptr;
}

// A GSSAPI call, or the failure of one when libgssapi_krb5 cannot be loaded.
template <typename Fn, typename... Args>
OM_uint32 Gss(Fn real, OM_uint32* minor, Args... args) {
  if (real == nullptr) {
    if (minor != nullptr) *minor = 0;
    return GSS_S_FAILURE;
  }
  return real(minor, args...);
}

// libpq passes this name type to gss_import_name before anything else has loaded
// libgssapi_krb5, so the program holds its own copy of the constant: RFC 2744's OID
// 1.2.840.113554.1.2.1.4. The library compares name types by value.
gss_OID_desc host_based_service = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};

}  // namespace

// Each entry point resolves its counterpart once, on its first call. Every LDAP call but
// ldap_init needs the handle that only a loaded libldap gives out; the failure values they
// return without one are libldap's own for that call.
extern "C" {

gss_OID GSS_C_NT_HOSTBASED_SERVICE = &host_based_service;

LDAP* ldap_init(LDAP_CONST char* host, int port) {
  static const auto real = Real<decltype(&ldap_init)>(Ldap(), "ldap_init");
  return real != nullptr ? real(host, port) : nullptr;
}

int ldap_set_option(LDAP* ld, int option, LDAP_CONST void* invalue) {
  static const auto real = Real<decltype(&ldap_set_option)>(Ldap(), "ldap_set_option");
  return real != nullptr ? real(ld, option, invalue) : LDAP_OPT_ERROR;
}

int ldap_simple_bind(LDAP* ld, LDAP_CONST char* who, LDAP_CONST char* passwd) {
  static const auto real = Real<decltype(&ldap_simple_bind)>(Ldap(), "ldap_simple_bind");
  return real != nullptr ? real(ld, who, passwd) : -1;
}

int ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) {
  static const auto real = Real<decltype(&ldap_result)>(Ldap(), "ldap_result");
  return real != nullptr ? real(ld, msgid, all, timeout, result) : -1;
}

int ldap_search_st(LDAP* ld, LDAP_CONST char* base, int scope, LDAP_CONST char* filter, char** attrs,
                   int attrsonly, struct timeval* timeout, LDAPMessage** res) {
  static const auto real = Real<decltype(&ldap_search_st)>(Ldap(), "ldap_search_st");
  return real != nullptr ? real(ld, base, scope, filter, attrs, attrsonly, timeout, res) : LDAP_OTHER;
}

int ldap_count_entries(LDAP* ld, LDAPMessage* chain) {
  static const auto real = Real<decltype(&ldap_count_entries)>(Ldap(), "ldap_count_entries");
  return real != nullptr ? real(ld, chain) : -1;
}

LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* chain) {
  static const auto real = Real<decltype(&ldap_first_entry)>(Ldap(), "ldap_first_entry");
  return real != nullptr ? real(ld, chain) : nullptr;
}

struct berval** ldap_get_values_len(LDAP* ld, LDAPMessage* entry, LDAP_CONST char* target) {
  static const auto real = Real<decltype(&ldap_get_values_len)>(Ldap(), "ldap_get_values_len");
  return real != nullptr ? real(ld, entry, target) : nullptr;
}

void ldap_value_free_len(struct berval** vals) {
  static const auto real = Real<decltype(&ldap_value_free_len)>(Ldap(), "ldap_value_free_len");
  if (real != nullptr) real(vals);
}

int ldap_msgfree(LDAPMessage* lm) {
  static const auto real = Real<decltype(&ldap_msgfree)>(Ldap(), "ldap_msgfree");
  return real != nullptr ? real(lm) : -1;
}

int ldap_unbind(LDAP* ld) {
  static const auto real = Real<decltype(&ldap_unbind)>(Ldap(), "ldap_unbind");
  return real != nullptr ? real(ld) : LDAP_PARAM_ERROR;
}

char* ldap_err2string(int err) {
  static const auto real = Real<decltype(&ldap_err2string)>(Ldap(), "ldap_err2string");
  static char unavailable[] = "LDAP library not available";
  return real != nullptr ? real(err) : unavailable;
}

OM_uint32 gss_acquire_cred(OM_uint32* minor, gss_name_t desired_name, OM_uint32 time_req,
                           gss_OID_set desired_mechs, gss_cred_usage_t cred_usage,
                           gss_cred_id_t* output_cred_handle, gss_OID_set* actual_mechs,
                           OM_uint32* time_rec) {
  static const auto real = Real<decltype(&gss_acquire_cred)>(Gssapi(), "gss_acquire_cred");
  return Gss(real, minor, desired_name, time_req, desired_mechs, cred_usage, output_cred_handle, actual_mechs,
             time_rec);
}

OM_uint32 gss_release_cred(OM_uint32* minor, gss_cred_id_t* cred_handle) {
  static const auto real = Real<decltype(&gss_release_cred)>(Gssapi(), "gss_release_cred");
  return Gss(real, minor, cred_handle);
}

OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t claimant_cred_handle,
                               gss_ctx_id_t* context_handle, gss_name_t target_name, gss_OID mech_type,
                               OM_uint32 req_flags, OM_uint32 time_req,
                               gss_channel_bindings_t input_chan_bindings, gss_buffer_t input_token,
                               gss_OID* actual_mech_type, gss_buffer_t output_token, OM_uint32* ret_flags,
                               OM_uint32* time_rec) {
  static const auto real = Real<decltype(&gss_init_sec_context)>(Gssapi(), "gss_init_sec_context");
  return Gss(real, minor, claimant_cred_handle, context_handle, target_name, mech_type, req_flags, time_req,
             input_chan_bindings, input_token, actual_mech_type, output_token, ret_flags, time_rec);
}

OM_uint32 gss_delete_sec_context(OM_uint32* minor, gss_ctx_id_t* context_handle, gss_buffer_t output_token) {
  static const auto real = Real<decltype(&gss_delete_sec_context)>(Gssapi(), "gss_delete_sec_context");
  return Gss(real, minor, context_handle, output_token);
}

OM_uint32 gss_wrap(OM_uint32* minor, gss_ctx_id_t context_handle, int conf_req_flag, gss_qop_t qop_req,
                   gss_buffer_t input_message_buffer, int* conf_state, gss_buffer_t output_message_buffer) {
  static const auto real = Real<decltype(&gss_wrap)>(Gssapi(), "gss_wrap");
  return Gss(real, minor, context_handle, conf_req_flag, qop_req, input_message_buffer, conf_state,
             output_message_buffer);
}

OM_uint32 gss_unwrap(OM_uint32* minor, gss_ctx_id_t context_handle, gss_buffer_t input_message_buffer,
                     gss_buffer_t output_message_buffer, int* conf_state, gss_qop_t* qop_state) {
  static const auto real = Real<decltype(&gss_unwrap)>(Gssapi(), "gss_unwrap");
  return Gss(real, minor, context_handle, input_message_buffer, output_message_buffer, conf_state, qop_state);
}

OM_uint32 gss_wrap_size_limit(OM_uint32* minor, gss_ctx_id_t context_handle, int conf_req_flag,
                              gss_qop_t qop_req, OM_uint32 req_output_size, OM_uint32* max_input_size) {
  static const auto real = Real<decltype(&gss_wrap_size_limit)>(Gssapi(), "gss_wrap_size_limit");
  return Gss(real, minor, context_handle, conf_req_flag, qop_req, req_output_size, max_input_size);
}

OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type, gss_OID mech_type,
                             OM_uint32* message_context, gss_buffer_t status_string) {
  static const auto real = Real<decltype(&gss_display_status)>(Gssapi(), "gss_display_status");
  return Gss(real, minor, status_value, status_type, mech_type, message_context, status_string);
}

OM_uint32 gss_import_name(OM_uint32* minor, gss_buffer_t input_name_buffer, gss_OID input_name_type,
                          gss_name_t* output_name) {
  static const auto real = Real<decltype(&gss_import_name)>(Gssapi(), "gss_import_name");
  return Gss(real, minor, input_name_buffer, input_name_type, output_name);
}

OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* input_name) {
  static const auto real = Real<decltype(&gss_release_name)>(Gssapi(), "gss_release_name");
  return Gss(real, minor, input_name);
}

OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_t buffer) {
  static const auto real = Real<decltype(&gss_release_buffer)>(Gssapi(), "gss_release_buffer");
  return Gss(real, minor, buffer);
}

}  // extern "C"
