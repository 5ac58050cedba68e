// Sets the locale variables and the process locale for one test and puts
// them back afterwards.
#pragma once

#include <clocale>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace i18ntest {

class LocaleScope {
public:
    LocaleScope()
    {
        for (const char* name : {"TAQI18N_LANG", "LC_MESSAGES", "LANG", "LC_ALL"}) {
            const char* v = getenv(name);
            saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
            unsetenv(name);
        }
        setlocale(LC_ALL, "C");
    }
    ~LocaleScope()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        setlocale(LC_ALL, "C");
    }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;

    void set(const char* name, const char* value) { setenv(name, value, 1); }
    // A process locale whose categories differ, so that the locale of all
    // categories is a composite and the variables are consulted.
    void composite() { setlocale(LC_CTYPE, "C.utf8"); }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace i18ntest
