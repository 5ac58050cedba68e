// Writes the input as a repository file and as a broker profile, then
// lists domains and principals, looks names up, checks a password and
// reads the plug-in registry through the library's own code.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "at_memory.h"
#include "atadmin.h"
#include "brokeradmin_api.h"

namespace {

// The lambda runs once, on the first call, so every input in this process shares one directory.
// mkdtemp overwrites the X's in place, which is why templ is a writable array and not a pointer to
// a literal. If it fails, the files go straight into /tmp.
std::string scratch() {
    static std::string dir = [] {
        char templ[] = "/tmp/bafuzz.XXXXXX";
        const char* d = mkdtemp(templ);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

// Mode "wb" truncates, so no bytes of a longer earlier input stay behind in the reused path.
void put(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
}

// The caller owns the result and releases it with at_strfini.
at_string_t str(const std::string& s) {
    at_string_t out{nullptr, 0};
    at_strinit(&out, s.c_str());
    return out;
}

// A kind of 0 opens the file through the RBPDR call, any other value through the ABPDR call;
// everything after that is common to both.
void repository(const std::string& path, int kind) {
    at_string_t p = str(path), tag = str("Tg");
    pdradmin_pdr_t* pdr = nullptr;
    int rc = kind == 0 ? pdradmin_create_RBPDR(&p, &tag, &tag, 1, kind, &pdr)
                       : pdradmin_create_ABPDR(&p, &tag, &tag, 1, 1, &pdr);
    if (rc == 0 && pdr) {
        zelkat_pd_domain_t* domains = nullptr;
        int n = 0;
        if (zelkAtGetPDDomains(pdr, &domains, &n) == 0) {
            // With both loops capped at 8, one input causes at most 8 * 8 = 64 password checks,
            // however many entries it lists.
            for (int i = 0; i < n && i < 8; ++i) {
                zelkat_pd_prpl_t* prpls = nullptr;
                int m = 0;
                if (zelkAtGetPDPrincipals(&domains[i], &prpls, &m) == 0) {
                    for (int j = 0; j < m && j < 8; ++j) {
                        at_string_t u = str(prpls[j].prpl_name), d = str(domains[i].domain_name),
                                    pw = str("secret1");
                        // Password comes before domain here, while the expiry call below takes
                        // user, then domain.
                        pdradmin_authenticate_user(pdr, &u, &pw, &d);
                        int period = 0;
                        pdradmin_resolve_user_expiry_interval(pdr, &u, &d, &period);
                        at_strfini(&u);
                        at_strfini(&d);
                        at_strfini(&pw);
                    }
                }
                at_free(prpls);
            }
        }
        at_free(domains);
        zelkat_pd_domain_t* found = nullptr;
        // This lookup does not depend on the listing above, so it also runs when that failed or
        // found no domain.
        zelkAtFindPDDomain(pdr, "root", &found);
        at_free(found);
        pdradmin_free(pdr);
    }
    at_strfini(&p);
    at_strfini(&tag);
}

void registry(const std::string& path) {
    at_string_t p = str(path), l = str(path + ".lock");
    atconfig_t store = {};
    if (atconfig_initialize(&store, &p, &l, 0) == 0) {
        atadmin_ctx_t* ctx = nullptr;
        if (atadmin_new(&ctx, &store) == 0) {
            at_vector_t* v = nullptr;
            at_vector_new(&v);
            pluginsadm_get_plugininfos(&ctx->plugin_ctx, v);
            for (int i = 0; i < at_vector_size(v); ++i) {
                auto* info = static_cast<pluginsadm_info_t*>(at_vector_get(v, i));
                zelkat_plugin_attribs_ex_t* ex = nullptr;
                if (zelkAtGetPluginAttribsEx(info, &ex) == 0) at_free(ex);
                zelkat_plugin_attribs_t* a = nullptr;
                if (zelkAtGetPluginAttribs(info, &a) == 0) at_free(a);
                // Both attribute calls read info, so it is finished only after them.
                pluginsadm_fini(info);
            }
            at_vector_fini(v, 0);
            at_string_t seq{nullptr, 0};
            atadmin_get_auth_sequence(ctx, &seq);
            at_strfini(&seq);
            // ctx was built on store, so it has to go before store is finalized.
            atadmin_fini(&ctx);
        }
    }
    atconfig_finalize(&store);
    at_strfini(&p);
    at_strfini(&l);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string repo = scratch() + "/repo.pdr", conf = scratch() + "/broker.conf";
    put(repo, data, size);
    // The parity of the size picks the kind: 4 bytes give 0, 5 bytes give 1.
    repository(repo, size & 1);
    put(conf, data, size);
    registry(conf);
    return 0;
}
