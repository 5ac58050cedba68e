/*
 * Loads, lists, changes and stores the plug-in's LDAP domains. Reading enumerates the sections
 * under DomainInfos\ldap, then each domain fetches its server name, the server entry of that name
 * and its schema. Adding to or removing from the list changes memory only; the registry changes
 * through writeRegistry and remove. The caller's CLDAPRegistry must be open before any read, write
 * or remove.
 */
#include "LdapDomains.h"

#include "LdapRegistry.h"
#include "Messages.h"

namespace {

const char kDomainsSection[] = "DomainInfos\\ldap";

}  // namespace

CLDAPDomain::CLDAPDomain() : writePending_(0) {}

CLDAPDomain::CLDAPDomain(const ACE_CString& name) : name_(name), writePending_(0) {}

// Only this constructor marks the domain for writing. A domain read from the registry holds no
// administrator password, so writing it back would replace the stored one with an empty string.
CLDAPDomain::CLDAPDomain(const ACE_CString& name, const CLDAPServer& server, const CLDAPSchema& schema)
    : server_(server), schema_(schema), name_(name), writePending_(1)
{
}

CLDAPDomain::~CLDAPDomain() = default;

int CLDAPDomain::readRegistry(CLDAPRegistry* registry)
{
    if (name_.empty()) return -1;
    ACE_CString serverName;
    int rc = registry->getRegistryValue(kDomainsSection + ACE_CString("\\") + name_, "Server", serverName,
                                        ACE_Configuration::STRING);
    if (rc != 0) return rc;
    rc = server_.readRegistry(registry, serverName);
    if (rc != 0) return rc;
    // A domain without a complete schema of its own uses the plug-in's.
    if (schema_.readRegistry(registry, name_) != 0) return schema_.readRegistry(registry);
    return 0;
}

int CLDAPDomain::writeRegistry(CLDAPRegistry* registry)
{
    if (name_.empty()) return -1;
    if (!writePending_) return 0;
    if (registry->setRegistryValue(kDomainsSection + ACE_CString("\\") + name_, "Server", server_.getServerName(),
                                   ACE_Configuration::STRING) != 0)
        return 1;
    if (server_.writeRegistry(registry) != 0) return 1;
    return schema_.writeRegistry(registry, name_) != 0 ? 1 : 0;
}

int CLDAPDomain::remove(CLDAPRegistry* registry)
{
    // Deletes the domain's own section; the server entry under ServerInfos stays.
    return registry->removeSection(kDomainsSection, name_);
}

std::ostream& operator<<(std::ostream& out, const CLDAPDomain& domain)
{
    PrintI18NFormattedStringMessage(0x400000ee, "Domain Name :");
    out << "\t" << domain.name_ << "\n";
    out << domain.server_;
    out << domain.schema_;
    out << "\n";
    return out;
}

CLDAPDomains::CLDAPDomains() = default;

CLDAPDomains::~CLDAPDomains() = default;

int CLDAPDomains::getSize() const
{
    return static_cast<int>(domains_.size());
}

CLDAPDomain* CLDAPDomains::getDomain(const ACE_CString& name)
{
    // The pointer leads into the list: it survives other additions and removals, but not the
    // removal of its own domain.
    for (CLDAPDomain& d : domains_)
        if (d.getName() == name) return &d;
    return nullptr;
}

int CLDAPDomains::addDomain(const CLDAPDomain& domain)
{
    domains_.push_back(domain);
    return 0;
}

int CLDAPDomains::removeDomain(const ACE_CString& name)
{
    for (auto it = domains_.begin(); it != domains_.end(); ++it) {
        if (it->getName() == name) {
            domains_.erase(it);
            return 0;
        }
    }
    return -1;
}

int CLDAPDomains::readRegistry(CLDAPRegistry* registry)
{
    std::list<std::string> names;
    int rc = registry->getDomains(kDomainsSection, names);
    if (rc != 0) return rc;
    for (const std::string& name : names) {
        CLDAPDomain domain(name.c_str());
        // An incomplete domain is listed with what could be read.
        domain.readRegistry(registry);
        // Appends without clearing, so a second call would list the stored domains twice.
        domains_.push_back(domain);
    }
    return 0;
}

int CLDAPDomains::writeRegistry(CLDAPRegistry* registry)
{
    int rc = 0;
    // A failure doesn't stop the loop. Results are merged by bits: 0 and 1 give 1, and a -1 from a
    // nameless domain makes the total -1.
    for (CLDAPDomain& d : domains_) rc |= d.writeRegistry(registry);
    return rc;
}

std::ostream& operator<<(std::ostream& out, const CLDAPDomains& domains)
{
    for (const CLDAPDomain& d : domains.domains_) out << d;
    return out;
}
