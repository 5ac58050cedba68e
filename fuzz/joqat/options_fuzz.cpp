// The option parser and the consume operations on an argument vector made
// of the input's NUL-separated words; parseUserInfo and the broker and
// domain parsers on each word.
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "BrokerArgs.h"
#include "CliHelpers.h"
#include "OptionParser.h"

namespace {

// The character after the first dash picks the operation by its code modulo 4: "-d" is 100 and
// gives 0, "-b" is 98 and gives 2, "-s" is 115 and gives 3, and both long forms have a dash there,
// 45, which gives 1.
void consumeAll()
{
    std::string v;
    int flag;
    for (const char* o : {"-d", "--domain", "-p", "-b", "-s", "-u", "-t", "-e", "-h", "--help"}) {
        // Each option has its own try, so one that throws skips only its own checkForHelp and the
        // rest are still consumed.
        try {
            switch (o[1] % 4) {
            case 0: consumeCommandOption(o, v); break;
            case 1: consumeOptionalCommandOption(o, v); break;
            case 2: consumeBoolCommandOption(o, flag); break;
            default: consumeOptCmdOptValue(o, v); break;
            }
            checkForHelp();
        } catch (const JoqCliException&) {
        }
    }
    allCommandsConsumed();
    clearCommandMap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The parsers print their errors; keep the fuzzer's output readable.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> words{"joqat", "cmd"};
    std::string cur;
    // The bytes "-d", NUL, "x" give joqat, cmd, -d, x. The loop stops at 64 words and the push
    // after it adds one more, so argc lies between 3 and 65, and an empty input still yields one
    // empty word.
    for (size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(cur);
    std::vector<char*> argv;
    // These pointers lead into the strings of words, so words must not grow or shrink while argv
    // is in use. An empty word gives a pointer to its terminating NUL.
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    if (populateCommandMap(argc, argv.data()) == 0) consumeAll();
    // Needed when populateCommandMap fails, since consumeAll is then skipped and entries could
    // carry over into the next input.
    clearCommandMap();
    scrubPasswordArguments("authenticate", argc, argv.data());

    // Starts after the two fixed words, so only text from the input reaches these parsers.
    for (size_t i = 2; i < words.size(); ++i) {
        const std::string& w = words[i];
        std::string part;
        for (int k = 0; k < 3; ++k) {
            try {
                parseUserInfo(w, part, k);
            } catch (const JoqCliException&) {
            }
        }
        std::string host, port, trel, sid;
        zelkat_brokerinfo_t* record = nullptr;   // no library loaded: the record is never made
        parseAndAssignBrokerInfo(w, &record, &host, &port, &trel, &sid);
        parseAndAssignBrokerInfo(w, nullptr, &host, &port, &trel, &sid);
        std::string h2, t2, s2;
        parseBrokerInfoHost(w, h2, t2, s2);
        if (w.size() < 256) {
            zelkat_domaininfo_t d{};
            parseAndAssignDomain(&d, w);
            zelkat_brokerinfo_t b{};
            parseAndAssignBrokerTrelid(&b, w, s2);
        }
        int n;
        toIntChecked(w, n);
        printablePrompt(w.data(), w.size());
    }
    return 0;
}
