// libpq can look a connection service up in an LDAP directory ("ldap://" lines in
// pg_service.conf). Linked the usual way, that rarely used path loads libldap when the program
// starts, and with it GnuTLS, p11-kit, nettle, libsasl2 and more, some of which initialise
// themselves there: about 2.9 MiB of an idle daemon's resident memory. The daemon therefore
// links libpq statically and gives it the LDAP entry points it calls from this file instead.
// The first one called loads libldap, and each forwards to libldap's own, so a service lookup
// in LDAP works as before. Without libldap the lookup fails the way libpq reports an LDAP
// library that cannot be set up ("could not create LDAP structure").
//
// Only programs linked with the static libpq contain this file (src/pg/CMakeLists.txt).
#define LDAP_DEPRECATED 1  // libpq calls the classic synchronous API
#include <dlfcn.h>
#include <ldap.h>

namespace {

void* Library() {
  static void* const handle = dlopen(QM_LDAP_SONAME, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

// libldap's definition of `name`, looked up in libldap itself: this program's own definitions
// of the same names are never found there.
template <typename Fn>
Fn Real(const char* name) {
  void* lib = Library();
  return lib != nullptr ? reinterpret_cast<Fn>(dlsym(lib, name)) : nullptr;
}

}  // namespace

// Each entry point resolves its counterpart once, on its first call. Every call but
// ldap_init needs the handle that only a loaded libldap gives out; the failure values they
// return without one are libldap's own for that call.
extern "C" {

LDAP* ldap_init(LDAP_CONST char* host, int port) {
  static const auto real = Real<decltype(&ldap_init)>("ldap_init");
  return real != nullptr ? real(host, port) : nullptr;
}

int ldap_set_option(LDAP* ld, int option, LDAP_CONST void* invalue) {
  static const auto real = Real<decltype(&ldap_set_option)>("ldap_set_option");
  return real != nullptr ? real(ld, option, invalue) : LDAP_OPT_ERROR;
}

int ldap_simple_bind(LDAP* ld, LDAP_CONST char* who, LDAP_CONST char* passwd) {
  static const auto real = Real<decltype(&ldap_simple_bind)>("ldap_simple_bind");
  return real != nullptr ? real(ld, who, passwd) : -1;
}

int ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) {
  static const auto real = Real<decltype(&ldap_result)>("ldap_result");
  return real != nullptr ? real(ld, msgid, all, timeout, result) : -1;
}

int ldap_search_st(LDAP* ld, LDAP_CONST char* base, int scope, LDAP_CONST char* filter, char** attrs,
                   int attrsonly, struct timeval* timeout, LDAPMessage** res) {
  static const auto real = Real<decltype(&ldap_search_st)>("ldap_search_st");
  return real != nullptr ? real(ld, base, scope, filter, attrs, attrsonly, timeout, res) : LDAP_OTHER;
}

int ldap_count_entries(LDAP* ld, LDAPMessage* chain) {
  static const auto real = Real<decltype(&ldap_count_entries)>("ldap_count_entries");
  return real != nullptr ? real(ld, chain) : -1;
}

LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* chain) {
  static const auto real = Real<decltype(&ldap_first_entry)>("ldap_first_entry");
  return real != nullptr ? real(ld, chain) : nullptr;
}

struct berval** ldap_get_values_len(LDAP* ld, LDAPMessage* entry, LDAP_CONST char* target) {
  static const auto real = Real<decltype(&ldap_get_values_len)>("ldap_get_values_len");
  return real != nullptr ? real(ld, entry, target) : nullptr;
}

void ldap_value_free_len(struct berval** vals) {
  static const auto real = Real<decltype(&ldap_value_free_len)>("ldap_value_free_len");
  if (real != nullptr) real(vals);
}

int ldap_msgfree(LDAPMessage* lm) {
  static const auto real = Real<decltype(&ldap_msgfree)>("ldap_msgfree");
  return real != nullptr ? real(lm) : -1;
}

int ldap_unbind(LDAP* ld) {
  static const auto real = Real<decltype(&ldap_unbind)>("ldap_unbind");
  return real != nullptr ? real(ld) : LDAP_PARAM_ERROR;
}

char* ldap_err2string(int err) {
  static const auto real = Real<decltype(&ldap_err2string)>("ldap_err2string");
  static char unavailable[] = "LDAP library not available";
  return real != nullptr ? real(err) : unavailable;
}

}  // extern "C"
